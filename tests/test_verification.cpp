/*
 * Tests verification scoring: score_candidate fuses a semantic score, a subheading match and CROSS
 * ruling evidence into a 0–100 verify_score, routes it to ok or flagged, and records the three
 * signals and the ruling numbers as JSON evidence text. A fixture seeds four rulings into a fresh
 * DatabaseManager before each test, and fused_score, route and cross_evidence are also checked on
 * their own.
 */
#include <gtest/gtest.h>

#include "cross_rulings.h"
#include "db_manager.h"
#include "install_key.h"
#include "test_support.h"
#include "verification.h"

namespace {

using json = nlohmann::json;

class VerificationTest : public ::testing::Test {
 protected:
  // reset_install runs before the database is made and again after it is released, so no install
  // state carries over between tests.
  void SetUp() override {
    reset_install();
    db = std::make_unique<DatabaseManager>();
    // The schema must exist before save_rulings runs; its count of 4 includes the revoked ruling,
    // and the dotted and plain forms of 9401.71.00.10 both end up as exact citations.
    db->initialize_schema();
    // 9401.71.00.10 is cited exactly (twice); 9403.60 only at six digits; a revoked ruling counts for nothing.
    ASSERT_EQ(
        save_rulings(*db,
                     json::array({
                         {{"ruling_number", "N300001"}, {"ruling_date", "2021-05-01"}, {"hts_codes", {"9401.71.0010"}}},
                         {{"ruling_number", "N300002"}, {"ruling_date", "2023-02-11"}, {"hts_codes", {"9401710010"}}},
                         {{"ruling_number", "N300003"}, {"ruling_date", "2022-07-30"}, {"hts_codes", {"9403.60"}}},
                         {{"ruling_number", "N300004"},
                          {"ruling_date", "2024-01-01"},
                          {"status", "revoked"},
                          {"hts_codes", {"8471300100"}}},
                     })),
        4);
  }
  void TearDown() override {
    db.reset();
    reset_install();
  }
  // profile is declared before db, so it is built first and destroyed last.
  TempProfile profile;
  std::unique_ptr<DatabaseManager> db;
};

}  // namespace

TEST_F(VerificationTest, ScoresFuseTheThreeSignals) {
  struct Case {
    const char* name;
    json candidate;
    std::vector<std::string> subheadings;
    int score;
    const char* decision;
    const char* evidence;
  } cases[] = {
      {"0.8 semantic, exact subheading, no ruling",
       {{"hs_code", "9401790010"}, {"semantic_score", 0.8}},
       {"940179"},
       70,
       "ok",
       R"({"semantic": 0.8, "subheading": 1.0, "cross": 0.0, "rulings": []})"},
      {"0.5 semantic, heading only",
       {{"hs_code", "9401790010"}, {"semantic_score", 0.5}},
       {"9401"},
       43,
       "flagged",
       R"({"semantic": 0.5, "subheading": 0.6, "cross": 0.0, "rulings": []})"},
      {"keyword-only candidate at best 50",
       {{"hs_code", "9401710010"}},
       {"940171"},
       50,
       "flagged",
       R"({"semantic": 0.0, "subheading": 1.0, "cross": 1.0, "rulings": ["N300002", "N300001"]})"},
      {"ruling on the subheading only",
       {{"hs_code", "9403600080"}, {"semantic_score", 0.6}},
       {"9403"},
       62,
       "ok",
       R"({"semantic": 0.6, "subheading": 0.6, "cross": 0.7, "rulings": ["N300003"]})"},
      {"ruling on the exact code",
       {{"hs_code", "9401710010"}, {"semantic_score", 0.6}},
       {"9401"},
       68,
       "ok",
       R"({"semantic": 0.6, "subheading": 0.6, "cross": 1.0, "rulings": ["N300002", "N300001"]})"},
      {"negative semantic counts as zero",
       {{"hs_code", "8471300100"}, {"semantic_score", -0.3}},
       {"847130"},
       30,
       "flagged",
       R"({"semantic": 0.0, "subheading": 1.0, "cross": 0.0, "rulings": []})"},
      {"semantic above one is clamped",
       {{"hs_code", "8471300100"}, {"semantic_score", 1.7}},
       {},
       50,
       "flagged",
       R"({"semantic": 1.0, "subheading": 0.0, "cross": 0.0, "rulings": []})"},
      {"empty semantic text",
       {{"hs_code", "8471300100"}, {"semantic_score", ""}},
       {"8471"},
       18,
       "flagged",
       R"({"semantic": 0.0, "subheading": 0.6, "cross": 0.0, "rulings": []})"},
      {"four-decimal evidence",
       {{"hs_code", "8471300100"}, {"semantic_score", 0.123456}},
       {},
       6,
       "flagged",
       R"({"semantic": 0.1235, "subheading": 0.0, "cross": 0.0, "rulings": []})"},
      {"no code",
       {{"semantic_score", 0.9}},
       {"9401"},
       45,
       "flagged",
       R"({"semantic": 0.9, "subheading": 0.0, "cross": 0.0, "rulings": []})"},
  };
  // The expectations fit weights of 50, 30 and 20: 0.8*50 + 1.0*30 + 0*20 = 70. A 6-digit
  // subheading match scores 1.0 and a 4-digit heading 0.6; semantic is clamped to 0–1, and an
  // empty string counts as 0.
  for (const auto& c : cases) {
    json v = score_candidate(db.get(), c.candidate, c.subheadings);
    EXPECT_EQ(v["verify_score"], c.score) << c.name;
    EXPECT_EQ(v["decision"], c.decision) << c.name;
    // Evidence is compared as exact text: four decimals, with rulings listed newest first (N300002
    // of 2023 before N300001 of 2021).
    EXPECT_EQ(v["verify_evidence"], c.evidence) << c.name;
    // hs_code is echoed back, and it is empty when the candidate had none.
    EXPECT_EQ(v["hs_code"], c.candidate.value("hs_code", "")) << c.name;
  }
  // Without a database there is no ruling evidence.
  EXPECT_EQ(score_candidate(nullptr, {{"hs_code", "9401710010"}, {"semantic_score", 0.6}},
                            std::vector<std::string>{"9401"})["verify_score"],
            48);
}

TEST(VerificationArithmetic, RoutingAndHalfEvenRounding) {
  // 55 is the lowest score routed ok.
  EXPECT_EQ(route(55), "ok");
  EXPECT_EQ(route(54), "flagged");
  EXPECT_EQ(route(100), "ok");
  EXPECT_EQ(route(0), "flagged");
  struct Case {
    double semantic, subheading, cross;
    int score;
  } cases[] = {
      {0.25, 0.0, 0.0, 12},  // 12.5 → 12
      {0.75, 0.0, 0.0, 38},  // 37.5 → 38
      {0.0, 0.0, 0.0, 0},   {1.0, 1.0, 1.0, 100}, {0.8, 1.0, 0.0, 70},
      {0.5, 0.6, 0.0, 43},  {0.6, 0.6, 0.7, 62},  {0.6, 0.6, 1.0, 68},
  };
  // Ties go to the even integer, so 12.5 gives 12, which half-up rounding would turn into 13.
  for (const auto& c : cases)
    EXPECT_EQ(fused_score(c.semantic, c.subheading, c.cross), c.score) << c.semantic;
}

TEST_F(VerificationTest, CrossEvidenceAndSemanticAvailability) {
  // An exact 10-digit citation gives 1.0 and a match on the first six digits only gives 0.7;
  // revoked rulings, an empty code or a null database give 0.
  EXPECT_EQ(cross_evidence(db.get(), "9401710010"),
            (std::pair<double, std::vector<std::string>>{1.0, {"N300002", "N300001"}}));
  EXPECT_EQ(cross_evidence(db.get(), "9403600010").first, 0.7);
  EXPECT_EQ(cross_evidence(db.get(), "8471300100").first, 0.0);  // revoked
  EXPECT_EQ(cross_evidence(db.get(), "").first, 0.0);
  EXPECT_EQ(cross_evidence(nullptr, "9401710010").first, 0.0);
  EXPECT_FALSE(semantic_available(*db));  // no index files in the data directory
}
