// The offline embedding: fixed output across machines, unit length, and similarity that ranks
// related tariff descriptions above unrelated ones.
#include <gtest/gtest.h>

#include <cmath>

#include "offline_embedding.h"

using namespace offline_embedding;

namespace {
// Squares are summed in double rather than float so the unit-length check below is not disturbed
// by float accumulation over up to 1536 components.
double norm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v)
    s += double(x) * x;
  return std::sqrt(s);
}
}  // namespace

// The second argument acts as a seed: the same text under two seeds must hash differently, while
// each pinned value must stay exactly as written.
TEST(OfflineEmbedding, HashIsFixed) {
  // FNV-1a 64 with SplitMix64 finishing: these values must never change, or every published index
  // stops matching the query embeddings.
  EXPECT_EQ(stable_hash64(""), 14087677454934409008ULL);
  EXPECT_EQ(stable_hash64("chair", 0x11), 6856714861996492421ULL);
  EXPECT_NE(stable_hash64("chair", 0x11), stable_hash64("chair", 0x22));
}

// Pins the nonzero count and a sample of components at dimension 128, so any change to tokenising,
// hashing or weighting fails here even if the vector stays unit length.
TEST(OfflineEmbedding, VectorIsFixed) {
  std::vector<float> v = embed("Swivel seats with variable height adjustment", 128);
  ASSERT_EQ(v.size(), 128u);
  int nonzero = 0;
  for (float x : v)
    nonzero += x != 0.0f;
  EXPECT_EQ(nonzero, 66);
  const std::pair<int, float> expected[] = {{2, -0.238391504f},   {5, 0.0437107235f},   {46, 0.324467957f},
                                            {55, 0.417741984f},   {65, 0.383112043f},   {90, -0.374031276f},
                                            {113, -0.136036694f}, {127, -0.0437107235f}};
  // A tolerance of 1e-7 on components below 1 in magnitude is about one float step, so these are
  // checks for exact values.
  for (auto [i, x] : expected)
    EXPECT_NEAR(v[static_cast<size_t>(i)], x, 1e-7) << "component " << i;
  EXPECT_EQ(v[0], 0.0f);
}

// Exact vector equality, not closeness, is required for a repeated call, and the length must be 1
// within 1e-5 at every allowed dimension.
TEST(OfflineEmbedding, SameTextSameVectorAndUnitLengthForEveryDimension) {
  for (int dim : ALLOWED_DIMS) {
    auto a = embed("Ergonomic office swivel chair, mesh back", dim);
    auto b = embed("Ergonomic office swivel chair, mesh back", dim);
    ASSERT_EQ(a.size(), static_cast<size_t>(dim));
    EXPECT_EQ(a, b);
    EXPECT_NEAR(norm(a), 1.0, 1e-5) << dim;
  }
}

// Blank text, punctuation only and words that normalisation drops ("the", "of", "and") all yield a
// vector of norm exactly 0.
TEST(OfflineEmbedding, EmptyOrWordlessTextGivesZeroVector) {
  for (const char* t : {"", "   ", "--- ,,, ...", "the of and"}) {
    auto v = embed(t, 256);
    EXPECT_EQ(norm(v), 0.0) << '"' << t << '"';
  }
}

// Allowed dimensions pass through unchanged; an unlisted value such as 1000, zero or a negative
// number falls back to 768.
TEST(OfflineEmbedding, DimensionRule) {
  EXPECT_EQ(normalize_dim(1536), 1536);
  EXPECT_EQ(normalize_dim(128), 128);
  EXPECT_EQ(normalize_dim(1000), 768);
  EXPECT_EQ(normalize_dim(0), 768);
  EXPECT_EQ(normalize_dim(-768), 768);
}

// normalize_words lowercases, turns plurals into singulars ("batteries" to "battery", "boxes" to
// "box") and drops "and", "of" and "the".
TEST(OfflineEmbedding, WordsAreNormalised) {
  EXPECT_EQ(normalize_words("Batteries, CHAIRS and boxes of the Glass"),
            (std::vector<std::string>{"battery", "chair", "box", "glass"}));
  // Plural and case do not change the vector.
  EXPECT_EQ(embed("steel bolts", 256), embed("Steel Bolt", 256));
}

// Real tariff descriptions: each query must be closer to its related line than to every unrelated one.
TEST(OfflineEmbedding, RelatedTariffTextsScoreHigher) {
  struct Case {
    const char* query;
    const char* related;
  };
  const Case cases[] = {
      {"swivel office chair with height adjustment", "Seats: Swivel seats with variable height adjustment: Other"},
      {"extra virgin olive oil", "Olive oil and its fractions, whether or not refined: Extra virgin olive oil"},
      {"stainless steel hex bolts", "Screws, bolts, nuts of iron or steel: Other screws and bolts: Of stainless steel"},
      {"lithium ion battery pack", "Electric accumulators: Lithium-ion batteries"},
      {"fresh garlic", "Onions, shallots, garlic, leeks, fresh or chilled: Garlic"},
      {"cotton t-shirts knitted", "T-shirts, singlets, tank tops, knitted or crocheted: Of cotton"},
  };
  // At both 256 and 768 dims, each query's own line must beat every other case's line, and must
  // also clear an absolute cosine of 0.2.
  for (int dim : {256, 768}) {
    for (const auto& c : cases) {
      auto q = embed(c.query, dim);
      double related = cosine(q, embed(c.related, dim));
      for (const auto& other : cases) {
        // Cases are compared by address, so only the query's own entry is skipped.
        if (&other == &c) continue;
        double unrelated = cosine(q, embed(other.related, dim));
        EXPECT_GT(related, unrelated) << dim << ": '" << c.query << "' vs '" << other.related << "'";
      }
      EXPECT_GT(related, 0.2) << c.query;
    }
  }
}
