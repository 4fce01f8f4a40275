/*
 * Builds short lists of ten-digit catalog candidates for a product. hybrid_search runs a LIKE
 * query on hts_catalog through _like_codes and, when given an embedding, adds neighbours from the
 * SemanticIndex that _get_index keeps on the DatabaseCore. It merges both lists, loads the rows
 * with any current exclusion through _fetch_rows, scores them from similarity and
 * _subheading_score, sorts and boosts them, and cuts to the limit. Without an embedding every
 * match_score is 0 and the LIKE order is the result order.
 */
#include "hts_search.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "db_core.h"
#include "learning_engine.h"
#include "log.h"
#include "semantic_index.h"

namespace {
const Logger log_("core.hts_search");

// ASCII whitespace only, and lowercasing goes byte by byte; an all-whitespace keyword becomes ""
// and is dropped by the caller.
std::string lower_trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  std::string t = s.substr(b, s.find_last_not_of(ws) - b + 1);
  for (auto& c : t)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

double score_of(const nlohmann::json& rec) {
  auto it = rec.find("match_score");
  return it != rec.end() && it->is_number() ? it->get<double>() : 0.0;
}

// stable_sort keeps merge order among equal scores, so at a tie LIKE hits stay ahead of
// semantic-only hits.
void sort_by_match(std::vector<nlohmann::json>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const nlohmann::json& a, const nlohmann::json& b) { return score_of(a) > score_of(b); });
}
}  // namespace

// Subheadings are tried in their given order and the first match returns, so an earlier subheading
// matching on four digits hides a later one matching on six. An absent list or no match scores 0.
double _subheading_score(const std::string& code, const std::optional<StrList>& subheadings) {
  if (!subheadings) return 0.0;
  for (const auto& s : *subheadings) {
    std::string digits = code_digits(s, 6);
    if (digits.size() == 6 && code.rfind(digits, 0) == 0) return 1.0;
    if (digits.size() >= 4 && code.rfind(digits.substr(0, 4), 0) == 0) return 0.6;
  }
  return 0.0;
}

// With both lists empty it returns {} without running a query. Parameters are bound in the order
// the groups appear: prefixes, then keywords, then the limit. A negative limit is clamped to 0
// because SQLite treats a negative LIMIT as no limit. Example: the keyword " Laptop " binds
// "%laptop%".
StrList _like_codes(SqlConnection& conn, const std::optional<StrList>& subheadings,
                    const std::optional<StrList>& keywords, int limit) {
  std::vector<std::string> prefix_params, keyword_params;
  if (subheadings)
    for (const auto& s : *subheadings) {
      std::string d = code_digits(s, 6);
      if (!d.empty()) prefix_params.push_back(d + "%");
    }
  if (keywords)
    for (const auto& k : *keywords) {
      std::string t = lower_trim(k);
      if (!t.empty()) keyword_params.push_back("%" + t + "%");
    }
  if (prefix_params.empty() && keyword_params.empty()) return {};

  std::vector<std::string> groups;
  auto group = [](size_t n, const char* cond) {
    std::string g = "(";
    for (size_t i = 0; i < n; ++i)
      g += (i ? " OR " : "") + std::string(cond);
    return g + ")";
  };
  if (!prefix_params.empty()) groups.push_back(group(prefix_params.size(), "hs_code LIKE ?"));
  // SQLite's LIKE already ignores ASCII case and LOWER() folds only ASCII, so "description LIKE ?"
  // finds exactly what "LOWER(description) LIKE ?" finds, without a function call per catalog row.
  if (!keyword_params.empty()) groups.push_back(group(keyword_params.size(), "description LIKE ?"));
  std::string sql = "SELECT hs_code FROM hts_catalog WHERE " + groups[0] +
                    (groups.size() > 1 ? " OR " + groups[1] : "") +
                    " ORDER BY CASE WHEN general_rate IS NULL OR general_rate = '' THEN 1 ELSE 0 END, hs_code LIMIT ?";
  auto& st = conn.prepare(sql);
  int i = 1;
  for (const auto& p : prefix_params)
    st.bind(i++, p);
  for (const auto& p : keyword_params)
    st.bind(i++, p);
  st.bind(i, std::max(limit, 0));
  StrList codes;
  while (st.step())
    codes.push_back(st.get_text(0));
  st.reset();
  return codes;
}

// Codes go in chunks of 500 placeholders, so 1200 codes take queries of 500, 500 and 200. The
// exclusion conditions sit in the ON clause, so a catalog line without a current exclusion still
// appears, with NULL exclusion columns. expires_at is compared as text with date('now').
// "excluded" follows whether ch99_heading is non-null, and codes missing from the catalog are
// absent from the map.
std::map<std::string, nlohmann::json> _fetch_rows(SqlConnection& conn, const StrList& codes) {
  std::map<std::string, nlohmann::json> rows;
  const size_t chunk = 500;  // stays below SQLite's bound-parameter limit
  for (size_t start = 0; start < codes.size(); start += chunk) {
    size_t n = std::min(chunk, codes.size() - start);
    std::string marks;
    for (size_t i = 0; i < n; ++i)
      marks += i ? ",?" : "?";
    std::string sql =
        "SELECT h.hs_code, h.description, h.general_rate, h.special_rate, h.pga_flags, "
        "e.ch99_heading, e.expires_at, e.product_description "
        "FROM hts_catalog h LEFT JOIN section301_exclusions e ON e.hts_code_normalized = h.hs_code "
        "AND e.status = 'active' AND e.expires_at >= date('now') "
        "WHERE h.hs_code IN (" +
        marks + ")";
    auto& st = conn.prepare(sql);
    for (size_t i = 0; i < n; ++i)
      st.bind(static_cast<int>(i + 1), codes[start + i]);
    while (st.step()) {
      nlohmann::json row = {{"hs_code", st.get_text(0)},      {"description", st.get_text(1)},
                            {"general_rate", st.get_text(2)}, {"special_rate", st.get_text(3)},
                            {"pga_flags", st.get_text(4)},    {"excluded", !st.is_null(5)}};
      if (!st.is_null(5))
        row["exclusion_details"] = {{"exclusion_heading", st.get_text(5)},
                                    {"exclusion_expires", st.get_text(6)},
                                    {"exclusion_desc", st.get_text(7)}};
      rows[st.get_text(0)] = std::move(row);
    }
    st.reset();
  }
  return rows;
}

// A fresh index is built from the data directory and stored on db before it is returned, so later
// calls reuse it.
std::shared_ptr<const SemanticIndex> _get_index(DatabaseCore& db) {
  if (auto idx = db.semantic_index()) return idx;
  auto fresh = std::make_shared<SemanticIndex>(db.data_dir());
  fresh->load();
  db.set_semantic_index(fresh);
  return fresh;
}

std::vector<nlohmann::json> hybrid_search(DatabaseCore& db, const std::optional<StrList>& subheadings,
                                          const std::optional<StrList>& keywords,
                                          const std::optional<std::vector<float>>& query_embedding,
                                          std::optional<int> limit) {
  // cap bounds the final list. With an embedding, the LIKE step may return up to LIKE_LIMIT codes,
  // more than cap, before ranking cuts them.
  const int cap = limit ? *limit : MAX_RESULTS;
  const bool semantic = query_embedding.has_value();
  SqlConnection& conn = db.connection();

  StrList like = _like_codes(conn, subheadings, keywords, semantic ? LIKE_LIMIT : cap);

  StrList codes;  // merged, each once at its first position
  std::unordered_map<std::string, double> sim;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& c) {
    if (seen.insert(c).second) codes.push_back(c);
  };
  if (semantic) {
    auto index = _get_index(db);
    StrList sem_codes;
    for (const auto& [code, score] : index->search(*query_embedding, SEMANTIC_K)) {
      sem_codes.push_back(code);
      sim.emplace(code, score);
    }
    for (const auto& c : like)
      add(c);
    for (const auto& c : sem_codes)
      add(c);
    // LIKE-only codes have no similarity yet; score_codes supplies it, so every merged code is
    // ranked on the same terms.
    StrList missing;
    for (const auto& c : codes)
      if (!sim.count(c)) missing.push_back(c);
    if (!missing.empty())
      for (const auto& [code, score] : index->score_codes(missing, *query_embedding))
        sim.emplace(code, score);
  } else {
    for (const auto& c : like)
      add(c);
  }
  if (codes.empty()) return {};

  auto rows = _fetch_rows(conn, codes);
  std::vector<nlohmann::json> records;
  for (const auto& code : codes) {
    auto r = rows.find(code);
    // A code that the index lists but hts_catalog lacks is dropped here.
    if (r == rows.end()) continue;
    const auto& row = r->second;
    auto s = sim.find(code);
    double similarity = s == sim.end() ? 0.0 : static_cast<double>(s->second);
    // Example: similarity 0.8 with a six-digit subheading match gives 0.6*0.8 + 0.4*1.0 = 0.88,
    // and a four-digit match gives 0.72. A negative similarity adds nothing to match_score but is
    // still reported as semantic_score.
    double match = semantic ? py_round(SEARCH_SEMANTIC_WEIGHT * std::max(similarity, 0.0) +
                                           SEARCH_SUBHEADING_WEIGHT * _subheading_score(code, subheadings),
                                       4)
                            : 0.0;
    bool excluded = row["excluded"].get<bool>();
    records.push_back({{"hs_code", row["hs_code"]},
                       {"description", row["description"]},
                       {"general_rate", row["general_rate"]},
                       {"special_rate", row["special_rate"]},
                       {"pga_flags", row["pga_flags"]},
                       {"exclusion_eligible", excluded},
                       {"exclusion_details", excluded ? row["exclusion_details"] : nlohmann::json(nullptr)},
                       {"semantic_score", py_round(similarity, 4)},
                       {"match_score", match}});
  }
  if (semantic) {
    sort_by_match(records);
    if (!records.empty()) {
      auto similar = find_similar(db, query_embedding);
      // The list is sorted again only when boost_candidates returns a positive count.
      if (!similar.empty() && boost_candidates(records, similar) > 0) sort_by_match(records);
    }
  }
  // A negative cap empties the list.
  if (static_cast<int>(records.size()) > cap) records.resize(std::max(cap, 0));
  return records;
}
