/*
 * Tests the hybrid tariff search. It merges keyword matches on code prefixes and description words
 * with a semantic index (an npy file of unit vectors plus JSON metadata), subheading scores and
 * broker examples from the learning engine, and joins Section 301 exclusions per code. SearchTest
 * fills a fresh database with seven rows for each test. write_index lays the index files out in
 * the database's data directory, and hashed_embedding gives repeatable vectors without a model.
 * RealCatalogTest loads a shared real export once per suite and skips every test when it is
 * missing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>

#include "db_manager.h"
#include "hts_import.h"
#include "hts_search.h"
#include "install_key.h"
#include "learning_engine.h"
#include "npy.h"
#include "semantic_index.h"
#include "test_support.h"

namespace {

using json = nlohmann::json;

// A deterministic text embedding: lower-cased words hashed into 64 buckets, unit length.
std::vector<float> hashed_embedding(const std::string& text, size_t dim = 64) {
  std::vector<float> v(dim, 0.0f);
  std::string word;
  auto flush = [&] {
    // Words of one or two letters add nothing to the vector.
    if (word.size() > 2) {
      // Each byte is xor-ed in and then multiplied, so the same word always lands in the same
      // bucket.
      uint32_t h = 2166136261u;
      for (char c : word)
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
      v[h % dim] += 1.0f;
    }
    word.clear();
  };
  // The appended space flushes the last word.
  for (char c : text + " ") {
    if (std::isalpha(static_cast<unsigned char>(c)))
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    else
      flush();
  }
  double n = 0;
  for (float x : v)
    n += x * x;
  // Text made only of short words leaves a zero vector, which is returned without dividing by
  // zero.
  if (n > 0)
    for (auto& x : v)
      x = static_cast<float>(x / std::sqrt(n));
  return v;
}

// Writes the two semantic index files (rows normalised to unit length) into `dir`.
void write_index(const std::string& dir, const std::vector<std::string>& codes, std::vector<std::vector<float>> rows) {
  // An empty row list writes a header for a 0-by-0 matrix.
  size_t dim = rows.empty() ? 0 : rows[0].size();
  std::string bytes = npy_float32_header(rows.size(), dim);
  for (auto& r : rows) {
    double n = 0;
    for (float x : r)
      n += x * x;
    for (float x : r) {
      // A zero row stays zero instead of dividing by zero.
      float y = n > 0 ? static_cast<float>(x / std::sqrt(n)) : 0.0f;
      // Each value is appended as four raw float bytes in host order after the header.
      bytes.append(reinterpret_cast<const char*>(&y), 4);
    }
  }
  write_file_bytes(dir + "/" + VECTORS_FILENAME, bytes);
  // codes are listed in row order, so matrix row i belongs to codes[i]; dim and count describe the
  // matrix.
  write_file_bytes(dir + "/" + META_FILENAME,
                   json{{"codes", codes}, {"model", "test-hash"}, {"dim", dim}, {"count", codes.size()}}.dump());
}

std::vector<std::string> codes_of(const std::vector<json>& records) {
  std::vector<std::string> out;
  for (const auto& r : records)
    out.push_back(r["hs_code"]);
  return out;
}

// A small catalog whose every row a test can reason about.
class SearchTest : public ::testing::Test {
 protected:
  // Install state is reset before and after each test. db is released in TearDown, before the
  // profile member is destroyed.
  void SetUp() override {
    reset_install();
    db = std::make_unique<DatabaseManager>();
    db->initialize_schema();
    // Two rows lack a general rate, and "table" also matches "Portable" and "Table fans", so the
    // ordering rules show in every result.
    replace_hts_catalog(db->connection(), {
                                              {"9401710010", "Upholstered chairs, metal frame", "Free", "", "CPSC"},
                                              {"9401310000", "Swivel seats of wood", "Free", "Free (A)", ""},
                                              {"9401390010", "Swivel chairs, household", "", "", ""},
                                              {"9403600080", "Wooden tables", "Free", "", ""},
                                              {"8471300100", "Portable computers", "Free", "", "FCC"},
                                              {"8471410150", "Other computers: chair-side units", "", "", ""},
                                              {"8414510000", "Table fans", "4.7%", "Free (A,AU)", ""},
                                          });
  }
  void TearDown() override {
    db.reset();
    reset_install();
  }
  TempProfile profile;
  std::unique_ptr<DatabaseManager> db;
};

}  // namespace

// Dots are ignored. The first entry that matches the code's six-digit subheading scores 1.0, and
// one that shares only its four-digit heading scores 0.6, as 940179 and 94017 show. Entries
// matching neither are passed over, and an empty or absent list gives 0.0.
TEST(SubheadingScore, FirstMatchingSubheadingDecides) {
  struct Case {
    std::vector<std::string> subs;
    double score;
  } cases[] = {
      {{"9401", "940171"}, 0.6}, {{"940171", "9401"}, 1.0}, {{"9401.71"}, 1.0}, {{"940179"}, 0.6},
      {{"84", "9999"}, 0.0},     {{"8471", "940171"}, 1.0}, {{"94017"}, 0.6},   {{}, 0.0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_subheading_score("9401710010", c.subs), c.score) << ::testing::PrintToString(c.subs);
  EXPECT_EQ(_subheading_score("9401710010", std::nullopt), 0.0);
}

TEST_F(SearchTest, KeywordStepMatchesAnyConditionRatedLinesFirst) {
  auto& conn = db->connection();
  // Prefixes and trimmed, case-insensitive words are OR-ed. Rated lines come before unrated ones,
  // then codes ascend, and the list is cut at the limit. Blank or dot-only terms match nothing.
  EXPECT_EQ(_like_codes(conn, StrList{"84"}, std::nullopt, 10),
            (StrList{"8414510000", "8471300100", "8471410150"}));  // 8471410150 has no general rate
  EXPECT_EQ(_like_codes(conn, std::nullopt, StrList{" CHAIR ", "table"}, 10),
            (StrList{"8414510000", "8471300100", "9401710010", "9403600080", "8471410150", "9401390010"}));  // porTABLE
  EXPECT_EQ(_like_codes(conn, StrList{"940131"}, StrList{"fans"}, 10), (StrList{"8414510000", "9401310000"}));
  EXPECT_EQ(_like_codes(conn, StrList{"84"}, std::nullopt, 2), (StrList{"8414510000", "8471300100"}));
  EXPECT_TRUE(_like_codes(conn, StrList{"..", ""}, StrList{"  "}, 10).empty());

  // Keyword search only: the cap is 3 and no score is set.
  auto r = hybrid_search(*db, std::nullopt, StrList{"chair", "table"});
  EXPECT_EQ(codes_of(r), (StrList{"8414510000", "8471300100", "9401710010"}));
  for (const auto& rec : r) {
    EXPECT_EQ(rec["match_score"], 0.0);
    EXPECT_EQ(rec["semantic_score"], 0.0);
    EXPECT_FALSE(rec.contains("learned_score"));
  }
  EXPECT_EQ(r[1]["pga_flags"], "FCC");
  EXPECT_EQ(r[2]["pga_flags"], "CPSC");
  EXPECT_EQ(r[0]["special_rate"], "Free (A,AU)");
  // Neither code prefixes nor words gives no results.
  EXPECT_TRUE(hybrid_search(*db, std::nullopt, std::nullopt).empty());
}

// Only active rows whose expiry is not before today count, so one that expires today still does.
// Two such rows for a code yield a single record carrying one of their descriptions.
TEST_F(SearchTest, ActiveUnexpiredExclusionsAreJoinedOnePerCode) {
  db->connection().exec(
      "INSERT INTO section301_exclusions (hts_code, hts_code_normalized, ch99_heading, product_description, status, "
      "expires_at) VALUES "
      "('9401.71.00.10', '9401710010', '9903.88.69', 'Chairs A', 'active', date('now')),"
      "('9401.71.00.10', '9401710010', '9903.88.69', 'Chairs B', 'active', '2099-12-31'),"
      "('9403.60.00.80', '9403600080', '9903.88.69', 'Expired tables', 'active', '2001-01-01'),"
      "('8414.51.00.00', '8414510000', '9903.88.69', 'Revoked fans', 'revoked', '2099-12-31')");
  auto r = hybrid_search(*db, StrList{"940171", "940360", "841451"}, std::nullopt, std::nullopt, 10);
  ASSERT_EQ(r.size(), 3u);
  std::map<std::string, json> by_code;
  for (const auto& rec : r)
    by_code[rec["hs_code"]] = rec;
  EXPECT_EQ(by_code["9401710010"]["exclusion_eligible"], true);
  EXPECT_EQ(by_code["9401710010"]["exclusion_details"]["exclusion_heading"], "9903.88.69");
  std::string desc = by_code["9401710010"]["exclusion_details"]["exclusion_desc"];
  EXPECT_TRUE(desc == "Chairs A" || desc == "Chairs B") << desc;
  for (const char* code : {"9403600080", "8414510000"}) {
    EXPECT_EQ(by_code[code]["exclusion_eligible"], false) << code;
    EXPECT_TRUE(by_code[code]["exclusion_details"].is_null()) << code;
  }
}

TEST_F(SearchTest, SemanticMergeScoresAndBoost) {
  // Index rows chosen so that the similarities with the query e1 are exact.
  auto vec = [](double cosine) {
    // Builds a unit vector whose dot product with (1,0,0,0) is exactly the given cosine.
    return std::vector<float>{static_cast<float>(cosine), static_cast<float>(std::sqrt(1 - cosine * cosine)), 0, 0};
  };
  write_index(db->data_dir(), {"9401390010", "0000000000", "8471300100", "9403600080", "8414510000"},
              {vec(0.9), vec(0.99), vec(-0.5), vec(0.2), vec(0.5)});
  std::vector<float> query = {1, 0, 0, 0};

  LogCapture logs;
  auto r = hybrid_search(*db, StrList{"940131"}, StrList{"chair"}, query, 10);
  // Keyword codes: 9401710010 (rated), 8471410150, 9401310000 (subheading), 9401390010 (no rate);
  // semantic adds 8414510000, 9403600080, 8471300100; 0000000000 is not in the catalog.
  std::map<std::string, json> by_code;
  for (const auto& rec : r)
    by_code[rec["hs_code"]] = rec;
  EXPECT_EQ(r.size(), 7u);
  EXPECT_FALSE(by_code.count("0000000000"));
  EXPECT_EQ(by_code["9401390010"]["semantic_score"], 0.9);
  // 940131 differs from 940139 but shares heading 9401, so the subheading part is 0.6.
  EXPECT_EQ(by_code["9401390010"]["match_score"], 0.78);  // 0.6 * 0.9 + 0.4 * 0.6 (same heading)
  EXPECT_EQ(by_code["9401310000"]["match_score"], 0.4);   // subheading only, not in the index
  EXPECT_EQ(by_code["8471300100"]["semantic_score"], -0.5);
  // 0.6 × -0.5 would be negative, and the score is held at 0.0.
  EXPECT_EQ(by_code["8471300100"]["match_score"], 0.0);
  EXPECT_EQ(by_code["8414510000"]["match_score"], 0.3);
  // Not in the index, so only the heading part remains: 0.4 × 0.6.
  EXPECT_EQ(by_code["9401710010"]["match_score"], 0.24);
  // Ties at 0.0 keep the merged order (keyword codes first).
  EXPECT_EQ(codes_of(r), (StrList{"9401390010", "9401310000", "8414510000", "9401710010", "9403600080", "8471410150",
                                  "8471300100"}));

  // A broker example close to the query raises its subheading above the rest.
  ASSERT_TRUE(record_example(db.get(), "Wooden table", "9403.60.00.80", std::vector<float>{0.8f, 0.6f, 0, 0}));
  // The default cap is three.
  r = hybrid_search(*db, StrList{"940131"}, StrList{"chair"}, query);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(codes_of(r), (StrList{"9401390010", "9401310000", "9403600080"}));
  EXPECT_EQ(r[2]["learned_score"], 0.8);
  EXPECT_EQ(r[2]["match_score"], 0.32);  // 0.6 * 0.2 + 0.25 * 0.8, now above 8414510000 (0.3)
  EXPECT_FALSE(r[0].contains("learned_score"));

  // An empty embedding still turns semantic search on: keyword codes, scored on subheadings only.
  r = hybrid_search(*db, StrList{"940131"}, StrList{"chair"}, std::vector<float>{}, 2);
  // 9401390010 also scores 0.24 but comes later in the merged order, so the limit of 2 drops it.
  EXPECT_EQ(codes_of(r), (StrList{"9401310000", "9401710010"}));
}

TEST_F(SearchTest, PoolLimitFetchesMoreThanTheDefaultCap) {
  std::vector<HtsRow> rows;
  std::vector<std::string> codes;
  std::vector<std::vector<float>> vecs;
  for (int i = 0; i < 60; ++i) {
    // Codes run from 7318150010 to 7318150069, all under subheading 731815.
    std::string code = "73181500" + std::to_string(10 + i);
    // Only odd i carries a general rate.
    rows.push_back({code, "Bolt " + std::to_string(i), i % 2 ? "Free" : "", "", ""});
    codes.push_back(code);
    // After normalising, similarity with (0,1,0) grows with i, so the nearest neighbours are the
    // highest i.
    vecs.push_back({1.0f, static_cast<float>(i), 0.0f});
  }
  replace_hts_catalog(db->connection(), rows);
  write_index(db->data_dir(), codes, vecs);
  auto r = hybrid_search(*db, StrList{"731815"}, std::nullopt, std::vector<float>{0, 1, 0}, 20);
  // A limit of 20 returns 20 distinct codes, well past the default cap of 3.
  EXPECT_EQ(r.size(), 20u);
  auto got = codes_of(r);
  std::set<std::string> unique(got.begin(), got.end());
  EXPECT_EQ(unique.size(), 20u);
  EXPECT_EQ(hybrid_search(*db, StrList{"731815"}, std::nullopt, std::vector<float>{0, 1, 0}).size(), 3u);
  // 25 keyword codes (rated, odd i: 1..49) + 15 neighbours (i = 45..59), three of them shared.
  EXPECT_EQ(hybrid_search(*db, StrList{"731815"}, std::nullopt, std::vector<float>{0, 1, 0}, 100).size(), 37u);
}

// The real schedule (2023 export).
class RealCatalogTest : public ::testing::Test {
 protected:
  // Loaded once for the suite. When the export is absent nothing is allocated, and SetUp skips
  // each test.
  static void SetUpTestSuite() {
    csv = shared_data_path("hts/htsdata.csv");
    if (csv.empty()) return;
    profile = new TempProfile;
    reset_install();
    db = new DatabaseManager;
    db->initialize_schema();
    // read_hts_csv is used without the backfill, so rates stay as they are in the CSV.
    rows = new std::vector<HtsRow>(read_hts_csv(csv));
    replace_hts_catalog(db->connection(), *rows);
  }
  // The deletes are no-ops on null pointers when the data was absent.
  static void TearDownTestSuite() {
    delete db;
    delete rows;
    delete profile;
    db = nullptr;
    reset_install();
  }
  void SetUp() override {
    if (csv.empty()) GTEST_SKIP() << "shared HTS data absent";
  }
  static inline std::string csv;
  static inline TempProfile* profile = nullptr;
  static inline DatabaseManager* db = nullptr;
  static inline std::vector<HtsRow>* rows = nullptr;
};

TEST_F(RealCatalogTest, SwivelChairLineFindsChapter94SeatingFirst) {
  auto r = hybrid_search(*db, StrList{"940130", "9401"}, StrList{"swivel chair"}, std::nullopt, 10);
  // The first three results must all come from heading 9401.
  ASSERT_GE(r.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(r[i]["hs_code"].get<std::string>().substr(0, 4), "9401") << r[i].dump();
}

// The expected set comes from a case-insensitive scan of the descriptions, and keyword search with
// a limit of 500 must return exactly that set.
TEST_F(RealCatalogTest, KeywordOnlyOrderIsRatedLinesFirstThenByCode) {
  std::set<std::string> expected;
  for (const auto& row : *rows) {
    std::string d = row.description;
    for (auto& c : d)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (d.find("chair") != std::string::npos || d.find("seat") != std::string::npos) expected.insert(row.code);
  }
  ASSERT_GT(expected.size(), 10u);
  auto r = hybrid_search(*db, std::nullopt, StrList{"chair", "seat"}, std::nullopt, 500);
  auto got = codes_of(r);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
  for (size_t i = 1; i < r.size(); ++i) {
    // false sorts before true, so rated lines must come first and codes must ascend within each
    // group.
    auto key = [](const json& x) {
      return std::make_pair(x["general_rate"].get<std::string>().empty(), x["hs_code"].get<std::string>());
    };
    EXPECT_LE(key(r[i - 1]), key(r[i])) << i;
  }
  for (const auto& rec : r) {
    std::string d = rec["description"];
    for (auto& c : d)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(d.find("chair") != std::string::npos || d.find("seat") != std::string::npos) << d;
  }
}

TEST_F(RealCatalogTest, SemanticSearchOverAnIndexBuiltFromTheCatalog) {
  std::vector<std::string> codes;
  std::vector<std::vector<float>> vecs;
  std::set<std::string> seen;
  for (const auto& row : *rows) {
    // Repeated CSV codes are skipped so each code has one vector and the two lists stay aligned.
    if (!seen.insert(row.code).second) continue;
    codes.push_back(row.code);
    vecs.push_back(hashed_embedding(row.description));
  }
  write_index(db->data_dir(), codes, vecs);
  // The index is cleared before the search and again at the end, because the database is shared by
  // the whole suite.
  db->set_semantic_index(nullptr);
  auto query = hashed_embedding("Portable automatic data processing machines weighing not more than 10 kg");
  auto r = hybrid_search(*db, StrList{"8471"}, StrList{"laptop"}, query, 10);
  ASSERT_FALSE(r.empty());
  // The query's words match 847130 lines best, so a similarity above 0.6 is expected at the top.
  EXPECT_EQ(r[0]["hs_code"].get<std::string>().substr(0, 6), "847130") << r[0].dump();
  EXPECT_GT(r[0]["semantic_score"].get<double>(), 0.6);
  // Results must come back with match scores that never increase.
  for (size_t i = 1; i < r.size(); ++i)
    EXPECT_GE(r[i - 1]["match_score"].get<double>(), r[i]["match_score"].get<double>());
  db->set_semantic_index(nullptr);
}
