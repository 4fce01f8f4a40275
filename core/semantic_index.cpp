/*
 * Loads an embedding matrix and its row-ordered code list from the data directory, then answers
 * nearest-code queries with dot products against unit-scaled queries. load() must succeed first:
 * it fills vectors_, codes_, row_of_ and dim_, and every query method returns empty until loaded_
 * is set. After that the members are only read, so searches on several threads share them.
 * search() and search_batch() both scale the query through unit_query and rank through top_k; the
 * batch form packs up to kBatchBlock queries into one matrix product. score_codes() instead finds
 * rows by code through row_of_.
 */
#include "semantic_index.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <sstream>

#include "log.h"
#include "npy.h"

namespace {

const Logger g_log("core.semantic_index");

// Queries scored together by one matrix-matrix product in search_batch (bounds the score buffer
// to kBatchBlock x rows floats).
constexpr size_t kBatchBlock = 64;

// Codes may be stored as JSON strings or numbers; a non-string keeps its JSON text, so the number
// 123 becomes the key "123".
std::string code_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return v.dump();
  return v.dump();
}

void single_threaded_blas() {
  // The index is searched from several worker threads at once; each product is small enough that
  // OpenBLAS's own thread pool only adds contention on this machine.
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

}  // namespace

SemanticIndex::SemanticIndex(std::string data_dir) : dir_(std::move(data_dir)) {}

bool SemanticIndex::load() {
  namespace fs = std::filesystem;
  const fs::path vec_path = fs::path(dir_) / VECTORS_FILENAME;
  const fs::path meta_path = fs::path(dir_) / META_FILENAME;
  std::error_code ec;
  // Both checks share one error_code, and a filesystem error makes exists() return false, so an
  // unreadable directory is treated like a missing index.
  if (!fs::exists(vec_path, ec) || !fs::exists(meta_path, ec)) {
    g_log.info("Semantic index not found; falling back to keyword search.");
    return false;
  }
  // Fixes the BLAS thread count before any product runs; call_once means only the first load()
  // changes it.
  single_threaded_blas();

  nlohmann::json meta;
  NpyFloatArray array;
  // Any failure to open or parse the meta file, or to read the matrix, ends in one error line and
  // false. Members are assigned only after every check passes, so a failed load leaves an earlier
  // loaded index in place.
  try {
    std::ifstream in(meta_path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + meta_path.string());
    std::stringstream buf;
    buf << in.rdbuf();
    meta = nlohmann::json::parse(buf.str());
    if (!meta.is_object()) throw std::runtime_error(META_FILENAME + std::string(" is not a JSON object"));
    std::string err;
    auto read = read_npy_float32(vec_path.string(), &err);
    if (!read) throw std::runtime_error(err);
    array = std::move(*read);
  } catch (const std::exception& e) {
    g_log.error(std::string("Semantic index load failed: ") + e.what());
    return false;
  }

  std::vector<std::string> codes;
  auto it = meta.find("codes");
  // A missing or non-array "codes" leaves the list empty, which then fails the row-count check
  // below unless the matrix has zero rows.
  if (it != meta.end() && it->is_array()) {
    codes.reserve(it->size());
    for (const auto& c : *it)
      codes.push_back(code_text(c));
  }
  // The matrix must be 2-D with exactly one row per code, and its column count must fit an int
  // because every BLAS call takes dim_ as int. For example, 5000 codes require shape {5000, d}.
  if (array.shape.size() != 2 || array.shape[0] != codes.size() ||
      array.shape[1] > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
    g_log.error("Semantic index shape/code mismatch; ignoring index.");
    return false;
  }

  vectors_ = std::move(array.data);
  codes_ = std::move(codes);
  row_of_.clear();
  row_of_.reserve(codes_.size());
  // row_of_ maps each code to its matrix row so score_codes() can score single codes without a
  // full scan.
  for (size_t i = 0; i < codes_.size(); ++i)
    row_of_[codes_[i]] = i;  // a later duplicate wins
  auto m = meta.find("model");
  model_ = (m != meta.end() && m->is_string()) ? m->get<std::string>() : "";
  dim_ = static_cast<int>(array.shape[1]);
  loaded_ = true;
  g_log.info("Semantic index loaded: " + std::to_string(codes_.size()) + " codes x " + std::to_string(dim_) + " dims");
  return true;
}

// The squares are summed in double to limit rounding over many dimensions. For q = {3, 4}, the
// norm is 5 and the result is {0.6, 0.8}.
std::vector<float> SemanticIndex::unit_query(const float* q, size_t n, bool warn) const {
  if (n != static_cast<size_t>(dim_)) {
    if (warn) g_log.warning("Query embedding dimension mismatch; semantic search skipped.");
    return {};
  }
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i)
    sum += static_cast<double>(q[i]) * q[i];
  const float norm = static_cast<float>(std::sqrt(sum));
  // The negated comparison also rejects a NaN norm, because NaN > 0 is false, so a zero, NaN or
  // infinite query yields empty.
  if (!(norm > 0.0f) || !std::isfinite(norm)) return {};
  std::vector<float> out(q, q + n);
  for (float& v : out)
    v /= norm;
  return out;
}

// kk clamps k to the row count, so k = 10 over 4 rows returns 4 hits. idx is caller-owned scratch
// so batched calls reuse one allocation. The NaN-to-minus-infinity mapping affects only the
// ranking; the reported score is still the raw value.
void SemanticIndex::top_k(const float* scores, int k, std::vector<Hit>& out, std::vector<uint32_t>& idx) const {
  const size_t n = codes_.size();
  const size_t kk = std::min(static_cast<size_t>(k), n);
  out.clear();
  if (kk == 0) return;
  idx.resize(n);
  std::iota(idx.begin(), idx.end(), 0u);
  // NaN rows (a damaged index) rank last instead of breaking the ordering.
  auto key = [scores](uint32_t i) {
    float s = scores[i];
    return std::isnan(s) ? -std::numeric_limits<float>::infinity() : s;
  };
  auto better = [&key](uint32_t a, uint32_t b) { return key(a) > key(b); };
  // nth_element moves the best kk indexes to the front in any order, and only those kk are then
  // sorted. The partition is skipped when kk == n because the full sort covers every element.
  if (kk < n) std::nth_element(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(kk), idx.end(), better);
  std::sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(kk), better);
  out.reserve(kk);
  for (size_t j = 0; j < kk; ++j)
    out.emplace_back(codes_[idx[j]], static_cast<double>(scores[idx[j]]));
}

std::vector<SemanticIndex::Hit> SemanticIndex::search(const std::vector<float>& query, int k) const {
  if (!loaded_ || k <= 0) return {};
  std::vector<float> q = unit_query(query.data(), query.size(), true);
  if (q.empty() || vectors_.empty()) return {};
  const size_t n = codes_.size();
  std::vector<float> scores(n);
  // scores = vectors (n x dim) times the unit query. Together with the unit-length rows, each
  // score is the cosine similarity.
  cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(n), dim_, 1.0f, vectors_.data(), dim_, q.data(), 1, 0.0f,
              scores.data(), 1);
  std::vector<Hit> out;
  std::vector<uint32_t> scratch;
  top_k(scores.data(), k, out, scratch);
  return out;
}

std::vector<SemanticIndex::Hit> SemanticIndex::search(const std::vector<double>& query, int k) const {
  return search(std::vector<float>(query.begin(), query.end()), k);
}

std::map<std::string, double> SemanticIndex::score_codes(const std::vector<std::string>& codes,
                                                         const std::vector<float>& query) const {
  std::map<std::string, double> out;
  if (!loaded_) return out;
  std::vector<float> q = unit_query(query.data(), query.size(), false);
  if (q.empty()) return out;
  for (const auto& code : codes) {
    auto it = row_of_.find(code);
    if (it == row_of_.end()) continue;
    // Rows are stored contiguously, so row r starts at r * dim_ floats.
    const float* row = vectors_.data() + it->second * static_cast<size_t>(dim_);
    out[code] = static_cast<double>(cblas_sdot(dim_, row, 1, q.data(), 1));
  }
  return out;
}

std::map<std::string, double> SemanticIndex::score_codes(const std::vector<std::string>& codes,
                                                         const std::vector<double>& query) const {
  return score_codes(codes, std::vector<float>(query.begin(), query.end()));
}

std::vector<std::vector<SemanticIndex::Hit>> SemanticIndex::search_batch(const std::vector<std::vector<float>>& queries,
                                                                         int k) const {
  std::vector<std::vector<Hit>> results(queries.size());
  // Results are sized up front, so a query skipped below (wrong length or zero norm) keeps an
  // empty entry at its own index.
  if (!loaded_ || k <= 0 || vectors_.empty()) return results;
  const size_t n = codes_.size();
  const size_t d = static_cast<size_t>(dim_);
  std::vector<float> block;   // up to kBatchBlock unit queries, one per row
  std::vector<size_t> owner;  // which query each row of `block` belongs to
  std::vector<float> scores;  // rows of `block` x n similarities
  std::vector<uint32_t> scratch;
  // Scores every row currently in the block, then writes each row's top k to the query recorded in
  // owner, then empties the block for the next group.
  auto flush = [&]() {
    if (owner.empty()) return;
    const size_t b = owner.size();
    scores.resize(b * n);
    // scores (b x n) = block (b x d) * vectors^T (d x n): the matrix is read once per block. A
    // lone query is a plain matrix-vector product, which BLAS does faster than a 1-row sgemm.
    if (b == 1)
      cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(n), dim_, 1.0f, vectors_.data(), dim_, block.data(), 1,
                  0.0f, scores.data(), 1);
    else
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(b), static_cast<int>(n), dim_, 1.0f,
                  block.data(), dim_, vectors_.data(), dim_, 0.0f, scores.data(), static_cast<int>(n));
    for (size_t r = 0; r < b; ++r)
      top_k(scores.data() + r * n, k, results[owner[r]], scratch);
    block.clear();
    owner.clear();
  };
  for (size_t i = 0; i < queries.size(); ++i) {
    std::vector<float> q = unit_query(queries[i].data(), queries[i].size(), true);
    if (q.empty()) continue;
    // unit_query has already guaranteed d floats, so each query adds exactly one row of d values
    // to the block.
    block.insert(block.end(), q.begin(), q.begin() + static_cast<std::ptrdiff_t>(d));
    owner.push_back(i);
    // Flushing at kBatchBlock caps the score buffer. For example, 150 valid queries are scored as
    // blocks of 64, 64 and 22, the last block coming from the final flush after the loop.
    if (owner.size() == kBatchBlock) flush();
  }
  flush();
  return results;
}
