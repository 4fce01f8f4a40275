// The maker's semantic index build: every catalog line's heading path embedded through the
// backend's /api/embed (batches of 100, task type "RETRIEVAL_DOCUMENT"), rows normalised to length
// 1, written as `hts_embeddings.npy` (float32, 128-byte NPY header) and `hts_embedding_meta.json`
// (`codes`, `model`, `dim`, `count`, `built_at`, `sha256`) into the CDN directory.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backend_catalog.h"

namespace backend_index {

inline constexpr const char* VECTORS_NAME = "hts_embeddings.npy";
inline constexpr const char* META_NAME = "hts_embedding_meta.json";
inline constexpr size_t NPY_HEADER_BYTES = 128;
inline constexpr size_t EMBED_BATCH = 100;

// The NPY v1.0 header for a C-ordered little-endian float32 matrix, exactly 128 bytes long.
std::string npy_header(size_t rows, size_t cols);

// SHA-256 of a file, lower-case hexadecimal ("" when unreadable).
std::string sha256_file(const std::string& path);

struct EmbedBatchResult {
  bool ok = false;
  std::string error;
  std::vector<std::vector<float>> vectors;
  std::string model;  // the `model` the answer names, when it names one
};

// One /api/embed call.
EmbedBatchResult embed_batch(const std::string& base_url, const std::string& hwid,
                             const std::vector<std::string>& texts, const std::string& model, int dim,
                             const std::string& task_type = "RETRIEVAL_DOCUMENT");

struct BuildOptions {
  std::string backend_url;  // base URL of the backend (…/api/embed is appended)
  std::string hwid = "0000000000000000";
  std::string model = "gemini-embedding-001";
  int dim = 768;
  std::string out_dir;
  std::function<void(size_t done, size_t total)> progress;
};

struct BuildResult {
  bool ok = false;
  std::string error;
  size_t count = 0;
  std::string model;  // as written into the metadata
  std::string sha256;
  uint64_t vector_bytes = 0;
};

// Embeds every line's `path` and writes both files (each through a temporary file and a rename;
// the metadata last). The metadata's `model` is the engine the backend names in its answers
// (the offline embedding names itself), else the requested model.
BuildResult build_index(const std::vector<backend_catalog::CatalogLine>& lines, const BuildOptions& options);

}  // namespace backend_index
