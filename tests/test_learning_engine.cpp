/*
 * These tests cover the learning store. record_example keeps only broker-confirmed items with a
 * usable code, normalised to digits, with an optional embedding. find_similar ranks stored vectors
 * by cosine with a score floor and a limit. boost_candidates raises candidates under a subheading
 * that has a close example. few_shot_block lists the newest examples as text. The examples pass
 * through a cache that is dropped on each new record, and the last test checks that concurrent
 * readers never see a partial one. Each fixture test builds a fresh schema after reset_install.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "db_manager.h"
#include "install_key.h"
#include "learning_engine.h"
#include "test_support.h"

namespace {

using json = nlohmann::json;

class LearningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_install();
    db = std::make_unique<DatabaseManager>();
    db->initialize_schema();
  }
  // The database is released before reset_install deletes its files.
  void TearDown() override {
    db.reset();
    reset_install();
  }
  // A unit vector at `degrees` from e1 in the (e1, e2) plane of a 4-dimensional space: its cosine
  // similarity with e1 is cos(degrees).
  static std::vector<float> at_similarity(double cosine) {
    // For cosine 0.6 this gives (0.6, 0.8, 0, 0), which has length 1. The max keeps the square
    // root's argument from going negative through rounding near ±1.
    double s = std::sqrt(std::max(0.0, 1.0 - cosine * cosine));
    return {static_cast<float>(cosine), static_cast<float>(s), 0.0f, 0.0f};
  }
  TempProfile profile;
  std::unique_ptr<DatabaseManager> db;
};

}  // namespace

TEST(EmbeddingBlob, IsLittleEndianFloat32WithoutHeader) {
  // The encoding is compared against fixed bytes. Decoding with count 2 reads only the first two
  // floats, and count 0 gives an empty vector.
  auto blob = encode_embedding({1.0f, -2.5f, 0.0f});
  EXPECT_EQ(blob, (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0, 0, 0, 0, 0}));
  EXPECT_EQ(decode_embedding(blob, 3), (std::vector<float>{1.0f, -2.5f, 0.0f}));
  EXPECT_EQ(decode_embedding(blob, 2), (std::vector<float>{1.0f, -2.5f}));
  EXPECT_TRUE(decode_embedding(blob, 0).empty());
}

TEST_F(LearningTest, RecordExampleLearnsOnlyBrokerDecisionsWithUsableCodes) {
  struct Case {
    const char* description;
    const char* code;
    const char* source;
    bool stored;
    const char* hts_code;
  } cases[] = {
      {"Swivel chair", "9401.30.80.10", "BROKER_MANUAL", true, "9401308010"},
      {"  Oak table  ", "9403600080123", "BROKER_MANUAL", true, "9403600080"},
      {"Lamp", "940510", "BROKER_MANUAL", true, "940510"},
      {"Chair", "9401", "BROKER_MANUAL", false, nullptr},
      {"   ", "9401300010", "BROKER_MANUAL", false, nullptr},
      {"Chair", "9401300010", "AI_AUTO", false, nullptr},
      {"Chair", "9401300010", "BROKER_BATCH_APPROVED", false, nullptr},
  };
  // Dots are dropped, 13 digits are cut to 10, and six digits are kept as given. A four-digit
  // code, a blank description and sources other than BROKER_MANUAL are rejected.
  for (const auto& c : cases) {
    LogCapture logs;
    int64_t before = db->connection().query_int("SELECT COUNT(*) FROM confirmed_examples").value();
    EXPECT_EQ(record_example(db.get(), c.description, c.code, std::vector<float>{0.5f, 0.25f}, c.source), c.stored)
        << c.code << " " << c.source;
    int64_t after = db->connection().query_int("SELECT COUNT(*) FROM confirmed_examples").value();
    EXPECT_EQ(after - before, c.stored ? 1 : 0);
    if (c.stored) {
      auto st = db->connection().prepare_once(
          "SELECT description, hts_code, hts6, embedding, dim, source FROM confirmed_examples ORDER BY id DESC LIMIT "
          "1");
      ASSERT_TRUE(st->step());
      // Trims spaces at both ends, so "  Oak table  " is expected as "Oak table".
      EXPECT_EQ(st->get_text(0), std::string(c.description)
                                     .substr(std::string(c.description).find_first_not_of(' '),
                                             std::string(c.description).find_last_not_of(' ') -
                                                 std::string(c.description).find_first_not_of(' ') + 1));
      EXPECT_EQ(st->get_text(1), c.hts_code);
      // hts6 is the first six digits of the stored code, for example "9403600080" gives "940360".
      EXPECT_EQ(st->get_text(2), std::string(c.hts_code).substr(0, 6));
      EXPECT_EQ(st->get_blob(3), encode_embedding({0.5f, 0.25f}));
      EXPECT_EQ(st->get_int(4), 2);
      EXPECT_EQ(st->get_text(5), "BROKER_MANUAL");
    }
    if (std::string(c.source) != "BROKER_MANUAL") {
      // Every rejected source logs an INFO line that names it.
      EXPECT_TRUE(logs.contains(std::string("[INFO] core.learning_engine: Learning skipped: source ") + c.source +
                                " is not broker-confirmed."));
    }
  }
  // A null database gives false. A record without an embedding is stored with a null dim, and the
  // default source is accepted.
  EXPECT_FALSE(record_example(nullptr, "Chair", "9401300010", std::nullopt));
  ASSERT_TRUE(record_example(db.get(), "No vector", "9401300010", std::nullopt));
  EXPECT_EQ(
      db->connection().query_text("SELECT COALESCE(dim, 'null') FROM confirmed_examples ORDER BY id DESC LIMIT 1"),
      "null");
  // Four rows: the three stored cases plus "No vector".
  EXPECT_EQ(example_count(*db), 4);
}

TEST_F(LearningTest, FindSimilarRanksByCosineAndKeepsOnlyCloseMatchingVectors) {
  struct Ex {
    const char* description;
    const char* code;
    std::optional<std::vector<float>> vec;
  } examples[] = {
      {"close", "9401300010", at_similarity(0.95)},
      {"scaled copy", "9401300020",
       [] {
         auto v = at_similarity(0.8);
         for (auto& x : v)
           x *= 7.0f;  // length does not matter
         return v;
       }()},
      {"just below", "9403600080", at_similarity(0.59)},
      {"at threshold", "9405100000", at_similarity(0.6)},
      {"opposite", "8471300100", at_similarity(-1.0)},
      {"no vector", "9401300030", std::nullopt},
      {"other dimension", "9401300040", std::vector<float>{1.0f, 0.0f}},
      {"zero vector", "9401300050", std::vector<float>{0, 0, 0, 0}},
  };
  // All eight are stored, including the entries with no vector, a zero vector and a different
  // dimension.
  for (const auto& e : examples)
    ASSERT_TRUE(record_example(db.get(), e.description, e.code, e.vec));

  // The query's length of 2 does not matter. Under the default floor, 0.59 drops out and 0.6
  // passes, while -1, the zero vector, the missing vector and the 2-dimensional vector never
  // match.
  auto hits = find_similar(*db, std::vector<float>{2.0f, 0.0f, 0.0f, 0.0f});
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].description, "close");
  EXPECT_NEAR(hits[0].score, 0.95, 1e-6);
  EXPECT_EQ(hits[1].hts6, "940130");
  EXPECT_NEAR(hits[1].score, 0.8, 1e-6);
  EXPECT_EQ(hits[2].description, "at threshold");

  // Limit 1 keeps only the best hit. A floor of 0.5 also admits 0.59, giving four hits within a
  // limit of five.
  EXPECT_EQ(find_similar(*db, std::vector<float>{1, 0, 0, 0}, 1).size(), 1u);
  EXPECT_EQ(find_similar(*db, std::vector<float>{1, 0, 0, 0}, 5, 0.5).size(), 4u);
  // A zero, empty or absent query, or a query whose dimension matches no stored vector, returns
  // nothing.
  EXPECT_TRUE(find_similar(*db, std::vector<float>{0, 0, 0, 0}).empty());
  EXPECT_TRUE(find_similar(*db, std::vector<float>{}).empty());
  EXPECT_TRUE(find_similar(*db, std::nullopt).empty());
  EXPECT_TRUE(find_similar(*db, std::vector<float>{1, 0, 0}).empty());
}

TEST(BoostCandidates, RaisesBySubheadingWithTheBestSimilarity) {
  struct Case {
    const char* name;
    std::vector<SimilarExample> similar;
    json candidates;
    int raised;
    json expected;
  } cases[] = {
      {"two examples under one subheading",
       {{1, "a", "9401300010", "940130", 0.9}, {2, "b", "9401300020", "940130", 0.7}},
       json::array({{{"hs_code", "9401300090"}, {"match_score", 0.5}},
                    {{"hs_code", "9401.30.80.10"}, {"match_score", 0.1}},
                    {{"hs_code", "9403600080"}, {"match_score", 0.6}}}),
       2,
       json::array({{{"hs_code", "9401300090"}, {"match_score", 0.725}, {"learned_score", 0.9}},
                    {{"hs_code", "9401.30.80.10"}, {"match_score", 0.325}, {"learned_score", 0.9}},
                    {{"hs_code", "9403600080"}, {"match_score", 0.6}}})},
      {"missing match score counts as zero",
       {{1, "a", "8471300100", "847130", 0.61234567}},
       json::array({{{"hs_code", "8471300100"}}}),
       1,
       json::array({{{"hs_code", "8471300100"}, {"match_score", 0.1531}, {"learned_score", 0.6123}}})},
      {"no similar examples",
       {},
       json::array({{{"hs_code", "9401300090"}, {"match_score", 0.5}}}),
       0,
       json::array({{{"hs_code", "9401300090"}, {"match_score", 0.5}}})},
  };
  for (auto& c : cases) {
    // The candidates are copied into a vector of json; boost_candidates changes them in place and
    // returns how many it raised.
    std::vector<json> cands(c.candidates.begin(), c.candidates.end());
    EXPECT_EQ(boost_candidates(cands, c.similar), c.raised) << c.name;
    // The expected numbers fit adding a quarter of the best similarity under the subheading,
    // rounded to four places: 0.5 + 0.25 × 0.9 = 0.725 and 0 + 0.25 × 0.61234567 ≈ 0.1531. The
    // dotted code matches 940130, and 9403600080 is left as it was.
    EXPECT_EQ(json(cands), c.expected) << c.name;
  }
  std::vector<json> none;
  // An empty candidate list returns 0.
  EXPECT_EQ(boost_candidates(none, {{1, "a", "9401300010", "940130", 0.9}}), 0);
}

TEST_F(LearningTest, FewShotBlockNeedsFiveExamplesAndListsTheNewestFour) {
  for (int i = 1; i <= 4; ++i)
    ASSERT_TRUE(record_example(db.get(), "Line " + std::to_string(i), "940130001" + std::to_string(i), std::nullopt));
  // AI_AUTO is rejected, so there are still four examples, which yields an empty block.
  ASSERT_TRUE(record_example(db.get(), "Robot", "8479.50.00.00", std::nullopt, "AI_AUTO") == false);
  EXPECT_EQ(few_shot_block(*db), "");
  ASSERT_TRUE(record_example(db.get(), "Steel \"frame\" chair", "9401.71.00.10", at_similarity(1.0)));
  // The block lists the newest examples first, four lines, with codes as digits and inner quotes
  // left unescaped.
  EXPECT_EQ(few_shot_block(*db),
            "This broker has previously confirmed the classifications below. When a new line item is described "
            "similarly, follow these established conventions:\n"
            "- \"Steel \"frame\" chair\" -> 9401710010\n"
            "- \"Line 4\" -> 9401300014\n"
            "- \"Line 3\" -> 9401300013\n"
            "- \"Line 2\" -> 9401300012");
  // The block and the similarity search use their own limits in either order.
  EXPECT_EQ(find_similar(*db, at_similarity(1.0)).size(), 1u);
  EXPECT_EQ(load_examples(*db, 4)->examples.size(), 4u);
  EXPECT_EQ(load_examples(*db)->examples.size(), 5u);
  EXPECT_EQ(few_shot_block(*db, 2).find("Line 3"), std::string::npos);
  // A new example drops the cache: the next load sees it.
  ASSERT_TRUE(record_example(db.get(), "Newest", "9401300099", std::nullopt));
  // The new record replaced the cached list, and it comes first.
  EXPECT_EQ(load_examples(*db)->examples.front().description, "Newest");
}

TEST_F(LearningTest, CacheIsReplacedWholeWhileOtherThreadsRead) {
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(record_example(db.get(), "seed " + std::to_string(i), "9401300010", at_similarity(0.9)));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        auto hits = find_similar(*db, at_similarity(1.0), 50);
        auto cache = db->example_cache();
        // Rows only grow from 20, so seeing fewer than 20 from either call would mean a partially
        // built cache was read.
        if (hits.size() < 20 || (cache && cache->examples.size() < 20)) ++bad;
        ++reads;
      }
    });
  // The new examples sit at 0.7, above the default floor, so every one of them can match.
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(record_example(db.get(), "more " + std::to_string(i), "9403600080", at_similarity(0.7)));
  // Waits until the readers have done at least 30 reads before stopping them.
  while (reads < 30)
    std::this_thread::yield();
  stop = true;
  for (auto& t : readers)
    t.join();
  EXPECT_EQ(bad, 0);
  // 20 examples at 0.9 and 40 at 0.7 all pass the floor, and a limit of 100 returns all 60.
  EXPECT_EQ(find_similar(*db, at_similarity(1.0), 100).size(), 60u);
}
