// The learning engine: broker-confirmed examples (description, code, query embedding) that raise
// similar candidates in the hybrid search and appear as precedents in the extraction instruction.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

class DatabaseCore;

inline constexpr const char* BROKER_SOURCE = "BROKER_MANUAL";
inline constexpr double MIN_SIMILARITY = 0.6;
inline constexpr int MAX_EXAMPLES = 2000;
inline constexpr double BOOST_WEIGHT = 0.25;
inline constexpr int FEW_SHOT_LIMIT = 4;
inline constexpr int FEW_SHOT_MIN_EXAMPLES = 5;
inline constexpr const char* FEW_SHOT_HEADER =
    "This broker has previously confirmed the classifications below. When a new line item is described similarly, "
    "follow these established conventions:";

struct LearningExample {
  int64_t id = 0;
  std::string description;
  std::string hts_code;
  std::string hts6;
  std::optional<std::vector<float>> vector;  // absent when none was stored
};

// Loaded examples kept on the DatabaseManager; replaced whole, never changed in place.
struct LearningExampleCache {
  int64_t count = 0;  // broker examples at load time
  int limit = 0;
  std::vector<LearningExample> examples;  // newest first
};

struct SimilarExample {
  int64_t id = 0;
  std::string description;
  std::string hts_code;
  std::string hts6;
  double score = 0.0;  // cosine similarity
};

// The decimal digits of a code's text, at most `max_digits`.
std::string code_digits(const std::string& code, size_t max_digits = 10);
// Python's round(value, ndigits): the decimal rounding of the exact binary value, halves to even.
double py_round(double value, int ndigits);

// Little-endian IEEE-754 float32 bytes, no header.
std::vector<uint8_t> encode_embedding(const std::vector<float>& values);
std::vector<float> decode_embedding(const std::vector<uint8_t>& blob, int64_t dim);

// Stores a broker confirmation; false (and a log line) for other sources, bad input or database errors.
bool record_example(DatabaseCore* db, const std::string& description, const std::string& code,
                    const std::optional<std::vector<float>>& embedding, const std::string& source = BROKER_SOURCE);
// The newest `limit` broker examples (cached on the manager per count and limit). SQL errors propagate.
std::shared_ptr<const LearningExampleCache> load_examples(DatabaseCore& db, int limit = MAX_EXAMPLES);
std::vector<SimilarExample> find_similar(DatabaseCore& db, const std::optional<std::vector<float>>& embedding,
                                         int k = 5, double min_score = MIN_SIMILARITY);
// Raises candidates whose 6-digit subheading a similar example has; returns how many it raised.
int boost_candidates(std::vector<nlohmann::json>& candidates, const std::vector<SimilarExample>& similar,
                     double weight = BOOST_WEIGHT);
int64_t example_count(DatabaseCore& db);
std::string few_shot_block(DatabaseCore& db, int limit = FEW_SHOT_LIMIT);
