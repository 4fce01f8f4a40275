// Embeddings through our backend service (POST /api/embed).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

inline constexpr const char* EMBED_DEFAULT_MODEL = "gemini-embedding-001";
inline constexpr int EMBED_DEFAULT_DIM = 768;
inline constexpr int EMBED_MAX_TEXTS = 100;
inline constexpr int EMBED_TIMEOUT = 120;  // seconds

// Every failure of call_embed; the message is the text the callers log.
class EmbedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// 128, 256, 512, 768, 1536 and 3072 pass; anything else becomes EMBED_DEFAULT_DIM.
int normalize_output_dimensionality(int dim);

// One vector per text, in order. An empty list returns at once without a request; more than
// EMBED_MAX_TEXTS texts raise before any request. Raises EmbedError on every failure.
std::vector<std::vector<float>> call_embed(const std::string& hwid, const std::vector<std::string>& texts,
                                           const std::string& model = EMBED_DEFAULT_MODEL,
                                           const std::string& task_type = "RETRIEVAL_DOCUMENT",
                                           int output_dimensionality = EMBED_DEFAULT_DIM);
