// The semantic index: one unit-length embedding vector per 10-digit HTS code, held in memory as
// one contiguous float32 matrix, answering "which codes are closest to this query vector" with a
// single matrix-vector product and a partial top-k selection.
//
// Files (in the data directory): "hts_embeddings.npy" (rows x dim, '<f4', C order) and
// "hts_embedding_meta.json" (`codes` in row order, `model`, `dim`, `count`, `built_at`, `sha256`).
// Nothing is read until load(); after load() the object is read-only and search()/score_codes()
// may run on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

inline constexpr const char* VECTORS_FILENAME = "hts_embeddings.npy";
inline constexpr const char* META_FILENAME = "hts_embedding_meta.json";

class SemanticIndex {
 public:
  using Hit = std::pair<std::string, double>;  // (code, cosine similarity)

  explicit SemanticIndex(std::string data_dir);

  // Reads both files. True when the index is now in memory; every failure is one log line.
  bool load();
  // Loaded and holding vectors.
  bool available() const { return loaded_ && !vectors_.empty(); }
  size_t size() const { return codes_.size(); }
  int dim() const { return dim_; }
  const std::string& model() const { return model_; }
  const std::string& directory() const { return dir_; }
  const std::vector<std::string>& codes() const { return codes_; }

  // The `k` most similar codes, best first (cosine similarity: row . query / |query|). Empty when
  // not loaded, k <= 0, a zero or non-finite query, or a query whose length is not dim() (the
  // last logs a warning).
  std::vector<Hit> search(const std::vector<float>& query, int k = 10) const;
  std::vector<Hit> search(const std::vector<double>& query, int k = 10) const;

  // Similarities of the listed codes that the index holds (others are left out silently). Empty
  // when not loaded, on a dimension mismatch (no log) or a zero query.
  std::map<std::string, double> score_codes(const std::vector<std::string>& codes,
                                            const std::vector<float>& query) const;
  std::map<std::string, double> score_codes(const std::vector<std::string>& codes,
                                            const std::vector<double>& query) const;

  // search() for many queries at once (e.g. every line of one invoice): one pass over the matrix
  // (a single matrix-matrix product per block of queries) instead of one pass per query. Result i
  // belongs to query i and equals what search(queries[i], k) returns.
  std::vector<std::vector<Hit>> search_batch(const std::vector<std::vector<float>>& queries, int k = 10) const;

 private:
  // The query scaled to unit length in float32, or empty when unusable (wrong length logs when
  // `warn`, zero or non-finite norm is silent).
  std::vector<float> unit_query(const float* q, size_t n, bool warn) const;
  void top_k(const float* scores, int k, std::vector<Hit>& out, std::vector<uint32_t>& scratch) const;

  std::string dir_;
  std::vector<float> vectors_;  // size() x dim_, C order
  std::vector<std::string> codes_;
  std::unordered_map<std::string, size_t> row_of_;
  std::string model_;
  int dim_ = 0;
  bool loaded_ = false;
};
