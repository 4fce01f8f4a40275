/*
 * Scores one HTS candidate by fusing three signals: the candidate's own semantic score, its
 * agreement with the model's predicted subheadings, and CROSS ruling evidence read from the
 * database. score_candidate reads and cleans the candidate's fields, computes each signal, weights
 * them in fused_score into an integer score, and routes that score with route. evidence_json
 * records the three inputs and the ruling numbers beside the verdict.
 */
#include "verification.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "cross_rulings.h"
#include "db_core.h"
#include "hts_search.h"
#include "learning_engine.h"
#include "log.h"
#include "pyjson.h"
#include "semantic_index.h"

namespace {
const Logger log_("core.verification");
}  // namespace

// The boundary is inclusive on the accept side: 55 gives "ok" and 54 gives "flagged".
std::string route(int score) { return score < MIN_ACCEPT_SCORE ? "flagged" : "ok"; }

double subheading_score(const std::string& code, const std::optional<std::vector<std::string>>& subheadings) {
  return _subheading_score(code, subheadings);
}

std::pair<double, std::vector<std::string>> cross_evidence(DatabaseCore* db, const std::string& code) {
  // Without a database or a code, nothing is queried and the result is no evidence.
  if (!db || code.empty()) return {0.0, {}};
  auto numbers = [&]() {
    std::vector<std::string> out;
    for (const auto& r : find_active_rulings(*db, code, 3))
      out.push_back(r.ruling_number);
    return out;
  };
  // An exact-code ruling outranks everything else and scores 1.0; the listed numbers still come
  // from find_active_rulings called with 3.
  if (exact_ruling_count(*db, code) > 0) return {1.0, numbers()};
  auto found = numbers();
  // Otherwise, any ruling that find_active_rulings returns gives 0.7; none gives 0.0 and an empty
  // list.
  if (!found.empty()) return {0.7, found};
  return {0.0, {}};
}

bool semantic_available(DatabaseCore& db) {
  // Standard exceptions while the index loads are logged and reported as unavailable instead of
  // propagating.
  try {
    auto index = _get_index(db);
    return index && index->available();
  } catch (const std::exception& e) {
    log_.warning(std::string("Semantic index unavailable for verification: ") + e.what());
    return false;
  }
}

int fused_score(double semantic, double subheading, double cross) {
  double total = verification::SEMANTIC_WEIGHT * semantic + verification::SUBHEADING_WEIGHT * subheading +
                 verification::CROSS_WEIGHT * cross;
  // Example: semantic 0.6, subheading 0.5, cross 0.0 gives 0.3 + 0.15 + 0 = 0.45, so the score is
  // 45 and route flags it.
  return static_cast<int>(std::nearbyint(total * 100.0));  // halves to the even neighbour
}

std::string evidence_json(double semantic, double subheading, double cross, const std::vector<std::string>& rulings) {
  nlohmann::ordered_json ev;
  ev["semantic"] = py_round(semantic, 4);
  ev["subheading"] = py_round(subheading, 3);
  ev["cross"] = py_round(cross, 3);
  ev["rulings"] = rulings;
  return py_dumps(ev);
}

nlohmann::json score_candidate(DatabaseCore* db, const nlohmann::json& candidate,
                               const std::optional<std::vector<std::string>>& subheadings) {
  std::string code;
  double semantic = 0.0;
  if (candidate.is_object()) {
    auto c = candidate.find("hs_code");
    // A non-null hs_code that is not a string is kept as its JSON text, so the number 1234 becomes
    // "1234".
    if (c != candidate.end() && !c->is_null()) code = c->is_string() ? c->get<std::string>() : c->dump();
    auto s = candidate.find("semantic_score");
    // A numeric string is parsed with strtod; text with no leading number gives 0.0, and any other
    // type leaves 0.0.
    if (s != candidate.end()) {
      if (s->is_number())
        semantic = s->get<double>();
      else if (s->is_string() && !s->get<std::string>().empty())
        semantic = std::strtod(s->get<std::string>().c_str(), nullptr);
    }
  }
  // strtod accepts forms such as "inf" and "nan", so non-finite values become 0.0 before clamping;
  // for example, 1.5 becomes 1.0.
  if (!std::isfinite(semantic)) semantic = 0.0;
  semantic = std::clamp(semantic, 0.0, 1.0);
  double sub = subheading_score(code, subheadings);
  auto [cross, rulings] = cross_evidence(db, code);
  int score = fused_score(semantic, sub, cross);
  return {{"hs_code", code},
          {"verify_score", score},
          {"verify_evidence", evidence_json(semantic, sub, cross, rulings)},
          {"decision", route(score)}};
}
