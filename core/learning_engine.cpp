/*
 * Stores broker-confirmed classification examples in the confirmed_examples table and uses them in
 * two ways. First, the cosine similarity between a query embedding and the stored embeddings gives
 * the best score per 6-digit subheading, which raises the match_score of matching candidates.
 * Second, the newest examples are listed as a few-shot text block. Embeddings are stored as raw
 * little-endian float32 blobs with their dimension. Loaded examples are cached on the DatabaseCore
 * and reused while the broker example count and the limit are unchanged, and record_example clears
 * that cache after each insert.
 */
#include "learning_engine.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "db_core.h"
#include "log.h"
#include "text_util.h"

namespace {
const Logger log_("core.learning_engine");

using text_util::trim;
}  // namespace

// Non-digits are skipped rather than ending the scan, so "8471.30.01" gives "84713001"; the scan
// stops once max_digits digits are collected.
std::string code_digits(const std::string& code, size_t max_digits) {
  std::string out;
  for (char c : code) {
    if (c >= '0' && c <= '9') {
      out += c;
      if (out.size() == max_digits) break;
    }
  }
  return out;
}

double py_round(double value, int ndigits) {
  // Infinities and NaN are returned unchanged because printf would write them as text that the
  // round trip cannot use.
  if (!std::isfinite(value)) return value;
  char buf[64];
  // Prints with ndigits decimals and parses the text back, so rounding acts on the exact binary
  // value: 2.675 gives 2.67 because it is stored slightly below 2.675.
  std::snprintf(buf, sizeof buf, "%.*f", ndigits, value);
  return std::strtod(buf, nullptr);
}

std::vector<uint8_t> encode_embedding(const std::vector<float>& values) {
  // Four bytes per float, low byte first whatever the host order: 1.0f (bits 0x3F800000) becomes
  // 00 00 80 3F.
  std::vector<uint8_t> out(values.size() * 4);
  for (size_t i = 0; i < values.size(); ++i) {
    uint32_t bits;
    std::memcpy(&bits, &values[i], 4);
    out[i * 4] = static_cast<uint8_t>(bits);
    out[i * 4 + 1] = static_cast<uint8_t>(bits >> 8);
    out[i * 4 + 2] = static_cast<uint8_t>(bits >> 16);
    out[i * 4 + 3] = static_cast<uint8_t>(bits >> 24);
  }
  return out;
}

std::vector<float> decode_embedding(const std::vector<uint8_t>& blob, int64_t dim) {
  if (dim <= 0) return {};
  // Reads at most dim floats and never past the blob: a 10-byte blob with dim 4 yields 2 floats
  // and the last 2 bytes are ignored.
  size_t n = std::min(static_cast<size_t>(dim), blob.size() / 4);
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t bits = static_cast<uint32_t>(blob[i * 4]) | (static_cast<uint32_t>(blob[i * 4 + 1]) << 8) |
                    (static_cast<uint32_t>(blob[i * 4 + 2]) << 16) | (static_cast<uint32_t>(blob[i * 4 + 3]) << 24);
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

bool record_example(DatabaseCore* db, const std::string& description, const std::string& code,
                    const std::optional<std::vector<float>>& embedding, const std::string& source) {
  // The source check comes before the null-database check, so a non-broker call is logged even
  // without a database.
  if (source != BROKER_SOURCE) {
    log_.info("Learning skipped: source " + source + " is not broker-confirmed.");
    return false;
  }
  if (!db) return false;
  std::string hts = code_digits(code);
  std::string desc = trim(description);
  // At least six digits are required because the hts6 column, and the boost lookup that uses it,
  // rely on the first six.
  if (hts.size() < 6 || desc.empty()) return false;
  try {
    // Exceptions from prepare, bind or run are caught below and give false with an error log.
    SqlConnection& conn = db->connection();
    Transaction tx(conn);
    auto& st = conn.prepare(
        "INSERT INTO confirmed_examples (description, hts_code, hts6, embedding, dim, source) "
        "VALUES (?, ?, ?, ?, ?, ?)");
    st.bind(1, desc).bind(2, hts).bind(3, hts.substr(0, 6));
    // A missing or empty embedding stores NULL in both embedding and dim, which load_examples
    // reads as no vector.
    if (embedding && !embedding->empty()) {
      auto blob = encode_embedding(*embedding);
      st.bind_blob(4, blob.data(), blob.size());
      st.bind(5, static_cast<int64_t>(embedding->size()));
    } else {
      st.bind(4, nullptr).bind(5, nullptr);
    }
    st.bind(6, source);
    st.run();
    tx.commit();
    // Drops the cached examples so that the next load_examples reads the new row.
    db->set_example_cache(nullptr);
    return true;
  } catch (const std::exception& e) {
    log_.error(std::string("Confirmed example record failed: ") + e.what());
    return false;
  }
}

int64_t example_count(DatabaseCore& db) {
  auto& st = db.connection().prepare("SELECT COUNT(*) FROM confirmed_examples WHERE source = ?");
  st.bind(1, BROKER_SOURCE);
  // When no row comes back the count is 0; the reset readies the statement for the next call.
  int64_t n = st.step() ? st.get_int(0) : 0;
  st.reset();
  return n;
}

std::shared_ptr<const LearningExampleCache> load_examples(DatabaseCore& db, int limit) {
  // The clamp keeps the SQL LIMIT between 0 and MAX_EXAMPLES (2000).
  limit = std::clamp(limit, 0, MAX_EXAMPLES);
  int64_t count = example_count(db);
  auto cached = db.example_cache();
  // The cache is reused only when both the count and the limit match. A cache loaded with limit 4
  // for the few-shot block is therefore replaced when find_similar asks for 2000, and the reverse.
  if (cached && cached->count == count && cached->limit == limit) return cached;

  auto fresh = std::make_shared<LearningExampleCache>();
  fresh->count = count;
  fresh->limit = limit;
  auto& st = db.connection().prepare(
      "SELECT id, description, hts_code, hts6, embedding, dim FROM confirmed_examples WHERE source = ? "
      "ORDER BY id DESC LIMIT ?");
  st.bind(1, BROKER_SOURCE).bind(2, limit);
  while (st.step()) {
    LearningExample ex;
    ex.id = st.get_int(0);
    ex.description = st.get_text(1);
    ex.hts_code = st.get_text(2);
    ex.hts6 = st.get_text(3);
    // Both the blob and the dim must be present; otherwise the vector stays absent and
    // find_similar skips that example.
    if (!st.is_null(4) && !st.is_null(5)) ex.vector = decode_embedding(st.get_blob(4), st.get_int(5));
    fresh->examples.push_back(std::move(ex));
  }
  st.reset();
  db.set_example_cache(fresh);
  return fresh;
}

std::vector<SimilarExample> find_similar(DatabaseCore& db, const std::optional<std::vector<float>>& embedding, int k,
                                         double min_score) {
  if (!embedding || embedding->empty() || k <= 0) return {};
  const std::vector<float>& q = *embedding;
  double qn = 0;
  for (float v : q)
    qn += static_cast<double>(v) * v;
  qn = std::sqrt(qn);
  // A zero query has no direction, so the function returns nothing rather than dividing by zero.
  if (qn == 0.0) return {};
  std::vector<float> query(q.size());
  for (size_t i = 0; i < q.size(); ++i)
    query[i] = static_cast<float>(q[i] / qn);

  auto cache = load_examples(db, MAX_EXAMPLES);
  std::vector<const LearningExample*> usable;
  for (const auto& ex : cache->examples)
    if (ex.vector && ex.vector->size() == q.size()) usable.push_back(&ex);
  if (usable.empty()) return {};

  const size_t dim = q.size();
  std::vector<float> matrix(usable.size() * dim);
  for (size_t r = 0; r < usable.size(); ++r) {
    const auto& v = *usable[r]->vector;
    double n = 0;
    for (float x : v)
      n += static_cast<double>(x) * x;
    n = std::sqrt(n);
    for (size_t c = 0; c < dim; ++c)
      matrix[r * dim + c] = n == 0.0 ? 0.0f : static_cast<float>(v[c] / n);
  }
  std::vector<float> sims(usable.size());
  // One row-major sgemv computes every similarity at once as matrix times query; lda is dim
  // because the rows are packed back to back.
  cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(usable.size()), static_cast<int>(dim), 1.0f, matrix.data(),
              static_cast<int>(dim), query.data(), 1, 0.0f, sims.data(), 1);

  std::vector<size_t> order(usable.size());
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  // stable_sort keeps the newest-first cache order among equal scores.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sims[a] > sims[b]; });
  std::vector<SimilarExample> out;
  for (size_t i = 0; i < order.size() && static_cast<int>(i) < k; ++i) {
    double s = sims[order[i]];
    // Scores are sorted in descending order, so once one falls below min_score the rest add
    // nothing either.
    if (s < min_score) continue;
    const auto& ex = *usable[order[i]];
    out.push_back({ex.id, ex.description, ex.hts_code, ex.hts6, s});
  }
  return out;
}

int boost_candidates(std::vector<nlohmann::json>& candidates, const std::vector<SimilarExample>& similar,
                     double weight) {
  if (candidates.empty() || similar.empty()) return 0;
  std::map<std::string, double> best;
  for (const auto& s : similar) {
    auto it = best.find(s.hts6);
    // When several similar examples share a subheading, the highest score is kept.
    if (it == best.end() || s.score > it->second) best[s.hts6] = s.score;
  }
  int raised = 0;
  for (auto& c : candidates) {
    if (!c.is_object()) continue;
    std::string code;
    // A non-string hs_code is taken as its JSON text, so a numeric 847130 still yields digits.
    if (c.contains("hs_code")) code = c["hs_code"].is_string() ? c["hs_code"].get<std::string>() : c["hs_code"].dump();
    auto it = best.find(code_digits(code).substr(0, 6));
    // Candidates with no matching subheading, or a best score of exactly 0, are left unchanged and
    // not counted.
    if (it == best.end() || it->second == 0.0) continue;
    double base = 0.0;
    if (c.contains("match_score") && c["match_score"].is_number()) base = c["match_score"].get<double>();
    c["learned_score"] = py_round(it->second, 4);
    // With match_score 0.5, a best similarity of 0.8 and weight 0.25 the result is 0.5 + 0.2 =
    // 0.7, and learned_score is 0.8. A missing or non-numeric match_score counts as 0.
    c["match_score"] = py_round(base + weight * it->second, 4);
    ++raised;
  }
  return raised;
}

std::string few_shot_block(DatabaseCore& db, int limit) {
  // With fewer than FEW_SHOT_MIN_EXAMPLES (5) broker examples no block is made, and the caller
  // gets an empty string.
  if (example_count(db) < FEW_SHOT_MIN_EXAMPLES) return "";
  auto cache = load_examples(db, limit);
  std::string out = FEW_SHOT_HEADER;
  for (const auto& ex : cache->examples)
    out += "\n- \"" + ex.description + "\" -> " + ex.hts_code;
  return out;
}
