/*
 * Turns text into a fixed-length vector of unit length by hashing features into signed buckets.
 * normalize_words splits the text, lower-cases and stems the words, and drops function words.
 * embed_into then builds unigram, bigram and character-gram features from those words and hashes
 * each one with stable_hash64 under a seed for its kind. It merges equal hashes and adds each
 * merged weight to bucket hash % dim, with a sign taken from the hash's top bit. embed wraps
 * embed_into with an owned vector, and cosine compares two results; the only shared state is the
 * function-word set, built on first use.
 */
#include "offline_embedding.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace offline_embedding {

namespace {

// Each feature kind has its own seed, so the same bytes seen as a unigram, as a bigram or as a
// character gram become three unrelated features.
constexpr uint64_t kSeedUnigram = 0x11;
constexpr uint64_t kSeedBigram = 0x22;
constexpr uint64_t kSeedCharGram = 0x33;
// Unigrams count fully and bigrams at 0.6, while the 0.7 for character grams is spread over all
// grams of one word (see the division below).
constexpr double kWeightUnigram = 1.0;
constexpr double kWeightBigram = 0.6;
constexpr double kWeightCharGrams = 0.7;  // the whole set of one word's character n-grams

const std::unordered_set<std::string>& function_words() {
  static const std::unordered_set<std::string> words = {
      "a",    "an",      "and",  "or",        "of",        "the",       "for",   "with", "without", "in",
      "on",   "to",      "by",   "from",      "at",        "as",        "its",   "is",   "be",      "are",
      "not",  "whether", "than", "thereof",   "therefor",  "other",     "nesoi", "nesi", "such",    "this",
      "that", "which",   "but",  "including", "excluding", "described", "any"};
  return words;
}

// Bytes of 0x80 and above count as word bytes, so a multi-byte UTF-8 character stays inside its
// word; such bytes are never lower-cased.
bool is_word_byte(unsigned char c) { return std::isalnum(c) || c >= 0x80; }

// The rules are tried in order, and the first that matches wins: "batteries" -> "battery", "boxes"
// -> "box", "glass", "status" and "analysis" stay as they are, "chairs" -> "chair". "ties" is only
// four bytes, so it skips the "ies" rule and the plain "s" rule gives "tie".
std::string stem(std::string w) {
  auto ends = [&](std::string_view s) {
    return w.size() >= s.size() && w.compare(w.size() - s.size(), s.size(), s) == 0;
  };
  bool digits_only = std::all_of(w.begin(), w.end(), [](unsigned char c) { return std::isdigit(c); });
  if (digits_only || w.size() <= 3) return w;
  if (ends("ies") && w.size() > 4) return w.substr(0, w.size() - 3) + "y";
  if (ends("sses") || ends("xes") || ends("ches") || ends("shes")) return w.substr(0, w.size() - 2);
  if (ends("ss") || ends("us") || ends("is")) return w;
  if (ends("s")) return w.substr(0, w.size() - 1);
  return w;
}

struct Feature {
  uint64_t hash;
  double weight;
};

}  // namespace

bool is_allowed_dim(int dim) {
  return std::find(std::begin(ALLOWED_DIMS), std::end(ALLOWED_DIMS), dim) != std::end(ALLOWED_DIMS);
}

int normalize_dim(int dim) { return is_allowed_dim(dim) ? dim : DEFAULT_DIM; }

uint64_t stable_hash64(std::string_view bytes, uint64_t seed) {
  // The seed is multiplied into the start state, so different seeds give different hashes of the
  // same bytes; the closing shifts and multiplies make both the low bits (the bucket) and the top
  // bit (the sign) depend on the whole input.
  uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9E3779B97F4A7C15ULL);
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  uint64_t z = h + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The final flush keeps a word that runs to the end of the text; empty text, or text with no word
// bytes, gives an empty list.
std::vector<std::string> normalize_words(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (cur.empty()) return;
    // Stemming comes before the function-word lookup, so the lookup sees the stemmed form of each
    // word.
    std::string w = stem(std::move(cur));
    cur.clear();
    if (!function_words().count(w)) out.push_back(std::move(w));
  };
  for (unsigned char c : text) {
    if (is_word_byte(c)) {
      cur += static_cast<char>(c < 0x80 ? std::tolower(c) : c);
    } else {
      flush();
    }
  }
  flush();
  return out;
}

void embed_into(std::string_view text, int dim, float* out) {
  // `out` must hold `dim` floats; it is zero-filled first, so every early return leaves the zero
  // vector.
  std::fill(out, out + dim, 0.0f);
  if (dim <= 0) return;
  std::vector<std::string> words = normalize_words(text);
  if (words.empty()) return;

  std::vector<Feature> feats;
  // This is only a capacity hint; a word of length L adds 3L-3 character grams, so long words push
  // more.
  feats.reserve(words.size() * 14);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    feats.push_back({stable_hash64(w, kSeedUnigram), kWeightUnigram});
    if (i + 1 < words.size()) {
      std::string bigram = w + " " + words[i + 1];
      feats.push_back({stable_hash64(bigram, kSeedBigram), kWeightBigram});
    }
    bool digits_only = std::all_of(w.begin(), w.end(), [](unsigned char c) { return std::isdigit(c); });
    // All-digit words and words of one or two bytes get no character grams.
    if (digits_only || w.size() < 3) continue;
    // The angle brackets make grams at the start and end of a word differ from inner ones: "chair"
    // becomes "<chair>" (7 bytes), which gives 5 trigrams, 4 four-grams and 3 five-grams, 12 grams
    // in all.
    std::string marked = "<" + w + ">";
    size_t first = feats.size();
    for (size_t n = 3; n <= 5; ++n) {
      if (marked.size() < n) break;
      for (size_t p = 0; p + n <= marked.size(); ++p) {
        feats.push_back({stable_hash64(std::string_view(marked).substr(p, n), kSeedCharGram), 1.0});
      }
    }
    // For "chair" each of the 12 grams gets 0.7/sqrt(12) ≈ 0.202, so a word's grams together
    // always have Euclidean weight 0.7, whatever the word's length.
    double per = kWeightCharGrams / std::sqrt(static_cast<double>(feats.size() - first));
    for (size_t k = first; k < feats.size(); ++k)
      feats[k].weight = per;
  }

  // Merge equal features (summing their weights) in a fixed order, then apply the sublinear
  // weighting: a summed weight s >= 1 counts as 1 + ln(s).
  std::sort(feats.begin(), feats.end(), [](const Feature& a, const Feature& b) { return a.hash < b.hash; });
  std::vector<double> acc(static_cast<size_t>(dim), 0.0);
  for (size_t i = 0; i < feats.size();) {
    size_t j = i;
    double s = 0;
    while (j < feats.size() && feats[j].hash == feats[i].hash)
      s += feats[j++].weight;
    // A unigram that occurs twice sums to s = 2 and counts 1 + ln 2 ≈ 1.693; a lone gram at 0.202
    // stays 0.202. The two branches meet at s = 1.
    double w = s >= 1.0 ? 1.0 + std::log(s) : s;
    uint64_t h = feats[i].hash;
    size_t idx = static_cast<size_t>(h % static_cast<uint64_t>(dim));
    // Distinct hashes can share a bucket; with the sign taken from the top bit, such collisions
    // can cancel as well as add.
    acc[idx] += (h >> 63) ? -w : w;
    i = j;
  }
  double norm = 0;
  for (double v : acc)
    norm += v * v;
  // The norm is zero only when every bucket cancels exactly, and then the output stays the zero
  // vector.
  if (norm <= 0) return;
  norm = std::sqrt(norm);
  for (int k = 0; k < dim; ++k)
    out[k] = static_cast<float>(acc[static_cast<size_t>(k)] / norm);
}

std::vector<float> embed(std::string_view text, int dim) {
  std::vector<float> v(static_cast<size_t>(std::max(dim, 0)));
  embed_into(text, dim, v.data());
  return v;
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  // The sums are taken in double; vectors of different lengths, empty vectors and zero vectors all
  // give 0.
  if (a.size() != b.size() || a.empty()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  if (na <= 0 || nb <= 0) return 0;
  return dot / std::sqrt(na * nb);
}

}  // namespace offline_embedding
