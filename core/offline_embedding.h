// The backend's offline text embedding: feature hashing of normalised word unigrams and bigrams
// plus character n-grams of every word, each feature signed by its hash, weighted sublinearly by
// its count and by its kind, and the vector normalised to length 1.
//
// The hash is our own (64-bit FNV-1a followed by a SplitMix64 finaliser), written out here so
// that the same text gives the same vector bit for bit on every machine, compiler and build.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace offline_embedding {

// Identifies this embedding in index metadata; change it whenever the vectors would change.
inline constexpr const char* OFFLINE_EMBED_MODEL = "tarvexa-offline-embed-v1";

// The dimensions the embedding endpoint accepts; anything else is served as 768.
inline constexpr int ALLOWED_DIMS[] = {128, 256, 512, 768, 1536, 3072};
inline constexpr int DEFAULT_DIM = 768;
bool is_allowed_dim(int dim);
int normalize_dim(int dim);

// Stable 64-bit hash of a byte string (FNV-1a 64 with a seed, then SplitMix64 mixing).
uint64_t stable_hash64(std::string_view bytes, uint64_t seed = 0);

// Normalised words: ASCII letters lower-cased, split at anything that is neither a letter, a digit
// nor a byte of a multi-byte UTF-8 character; a light plural stemming ("chairs" -> "chair",
// "batteries" -> "battery"); a few function words ("the", "of", "and", ...) removed.
std::vector<std::string> normalize_words(std::string_view text);

// The embedding of `text` with `dim` components (any positive dimension). An empty text (or one
// with no words) gives the zero vector.
std::vector<float> embed(std::string_view text, int dim);

// Same, written into `out` (dim floats).
void embed_into(std::string_view text, int dim, float* out);

// Cosine similarity of two vectors of equal length (0 when either is zero).
double cosine(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace offline_embedding
