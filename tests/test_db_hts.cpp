/*
 * Exercises the database manager's tariff lookups: checking a predicted code against the HTS
 * catalog, Section 301 exclusion eligibility and details, bulk loading of exclusion records, and
 * the remote refresh of both the catalog and the exclusion list. HtsQueryTest gives each test a
 * fresh manager and schema with a three-row catalog. RemoteRefreshTest instead starts a local HTTP
 * server and points the catalog URL override and the exclusion URL setting at it. Error paths are
 * provoked by dropping a table and asserting on the one logged error line.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "db_manager.h"
#include "db_paths.h"
#include "hts_import.h"
#include "install_key.h"
#include "test_support.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

class HtsQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_install();
    db = std::make_unique<DatabaseManager>();
    db->initialize_schema();
    replace_hts_catalog(db->connection(), {
                                              {"8504409510", "Power supplies", "Free", "", "CPSC,FCC,EPA"},
                                              {"7113112000", "Silver jewelry", "13.5%", "Free (A)", ""},
                                              {"9401310010", "Upholstered swivel seats", "Free", "", "CPSC"},
                                          });
    // These dates come from SQLite's date('now'), which is UTC, so the expiry boundaries below
    // follow SQLite's idea of today rather than the local clock.
    today = *db->connection().query_text("SELECT date('now')");
    yesterday = *db->connection().query_text("SELECT date('now', '-1 day')");
  }
  void TearDown() override {
    db.reset();
    reset_install();
  }
  int exclusion_rows() {
    return static_cast<int>(*db->connection().query_int("SELECT COUNT(*) FROM section301_exclusions"));
  }

  TempProfile profile;
  std::unique_ptr<DatabaseManager> db;
  std::string today, yesterday;
};

}  // namespace

// Per the expectations, digits are taken from the guess and matched as a prefix against the
// catalog. For example, 8504.40 gives 850440, which matches 8504409510, and 71131 matches
// 7113112000. A guess with no match comes back marked unverified, and a five-digit miss such as
// 99995 comes back as its first four digits. Two digits or no digits come back untouched, and an
// empty guess becomes N/A.
TEST_F(HtsQueryTest, PredictedCodeIsCheckedAgainstTheCatalog) {
  struct Case {
    const char* guess;
    const char* answer;
  } cases[] = {
      {"8504.40", "8504409510 (USITC Official)"},
      {"8504.40.95.10", "8504409510 (USITC Official)"},
      {"HS 8504.40", "8504409510 (USITC Official)"},
      {"8504.99", "8504.99 (DB Unverified)"},
      {"8504", "8504409510 (USITC Official)"},
      {"71131", "7113112000 (USITC Official)"},
      {"9999", "9999 (DB Unverified)"},
      {"99995", "9999 (DB Unverified)"},
      {"85", "85"},
      {"n/a", "n/a"},
      {"", "N/A"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(db->validate_and_enrich_hs_code(c.guess), c.answer) << c.guess;
}

TEST_F(HtsQueryTest, MissingCatalogGivesTheGuessBackAndOneErrorLine) {
  // With the table gone, the lookup must fall back to the raw guess and log an error instead of
  // throwing.
  db->connection().exec("DROP TABLE hts_catalog");
  LogCapture logs;
  EXPECT_EQ(db->validate_and_enrich_hs_code("8504.40"), "8504.40");
  EXPECT_TRUE(logs.contains("[ERROR] core.db_manager: HS Code verification error: "));
}

// Only the first and last records are eligible: one expired the day before, one is revoked, and
// exact matching means 8421.39.0115 never hits the stored 8421.39.01. An expiry timestamp later
// today is stored as its date part and still counts, so the stored day itself is inclusive.
TEST_F(HtsQueryTest, EligibilityNeedsAnActiveUnexpiredExactMatch) {
  json records = json::array({
      {{"hts_code", "8413.91.9085"},
       {"product_description", "Pump casings"},
       {"list_number", 1},
       {"expires_at", today + "T23:59:59Z"},
       {"us_note", "20(vvv)(i)"}},
      {{"hts_code", "8414.30.8030"}, {"description", "Compressors"}, {"expires_at", yesterday}},
      {{"hts_code", "8501.10.4020"}, {"description", "Motors"}, {"status", "revoked"}, {"expires_at", "2099-01-01"}},
      {{"hts_code", "8421.39.01"},
       {"hts_code_normalized", "84213901"},
       {"description", "Purifiers"},
       {"expires_at", "2099-01-01"}},
  });
  // Either description key is accepted, and both surface as product_description. The fourth
  // record's own normalized code is used as given.
  ASSERT_EQ(db->load_exclusions_from_json(records), 4);

  json hit = db->check_exclusion_eligibility("8413.91.9085");
  EXPECT_EQ(hit, (json{{"eligible", true},
                       {"exclusion_number", "8413.91.9085"},
                       {"hts_code_normalized", "8413919085"},
                       {"ch99_heading", "9903.88.69"},
                       {"product_description", "Pump casings"},
                       {"list_number", 1},
                       {"expires_at", today},
                       {"status", "active"},
                       {"duty_rate", 0.25}}));
  // Dotted and undotted forms of the same code both match.
  EXPECT_EQ(db->check_exclusion_eligibility("8413919085")["eligible"], true);
  json no = {{"eligible", false}};
  EXPECT_EQ(db->check_exclusion_eligibility("8414.30.8030"), no);  // expired yesterday
  EXPECT_EQ(db->check_exclusion_eligibility("8501.10.4020"), no);  // not active
  EXPECT_EQ(db->check_exclusion_eligibility("8421.39.0115"), no);  // no prefix matching
  EXPECT_EQ(db->check_exclusion_eligibility("8421.39.01"), (json{{"eligible", true},
                                                                 {"exclusion_number", "8421.39.01"},
                                                                 {"hts_code_normalized", "84213901"},
                                                                 {"ch99_heading", "9903.88.69"},
                                                                 {"product_description", "Purifiers"},
                                                                 {"list_number", nullptr},
                                                                 {"expires_at", "2099-01-01"},
                                                                 {"status", "active"},
                                                                 {"duty_rate", 0.25}}));
  EXPECT_EQ(db->check_exclusion_eligibility(""), no);
  EXPECT_EQ(db->check_exclusion_eligibility("n/a"), no);
}

// Unlike the eligibility check, details return the whole row whatever its status or expiry.
// created_at is filled in as a 19-character timestamp, and an absent us_note comes back null.
TEST_F(HtsQueryTest, DetailsIgnoreStatusAndExpiry) {
  json records = json::array({{{"hts_code", "8501.10.4020"},
                               {"description", "Motors"},
                               {"status", "revoked"},
                               {"expires_at", "2020-01-01"},
                               {"effective_date", "2019-01-01"},
                               {"list_number", 2},
                               {"source_fr_doc", "2020-0001"},
                               {"source_fr_citation", "85 FR 1"}}});
  ASSERT_EQ(db->load_exclusions_from_json(records), 1);
  auto details = db->get_exclusion_details("8501.10.4020");
  ASSERT_TRUE(details.has_value());
  std::set<std::string> keys;
  for (auto& [k, v] : details->items())
    keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"id", "hts_code", "hts_code_normalized", "ch99_heading", "product_description",
                                         "list_number", "us_note", "status", "effective_date", "expires_at",
                                         "source_fr_doc", "source_fr_citation", "created_at", "updated_at"}));
  EXPECT_EQ((*details)["status"], "revoked");
  EXPECT_EQ((*details)["list_number"], 2);
  EXPECT_EQ((*details)["us_note"], nullptr);
  EXPECT_EQ((*details)["source_fr_citation"], "85 FR 1");
  EXPECT_EQ((*details)["created_at"].get<std::string>().size(), 19u);
  EXPECT_FALSE(db->get_exclusion_details("8501.10.4021").has_value());
  EXPECT_FALSE(db->get_exclusion_details("").has_value());
  EXPECT_FALSE(db->get_exclusion_details("none").has_value());

  // Dropping the table turns both lookups into logged failures that return their neutral results:
  // no details and not eligible.
  db->connection().exec("DROP TABLE section301_exclusions");
  LogCapture logs;
  EXPECT_FALSE(db->get_exclusion_details("8501.10.4020").has_value());
  EXPECT_EQ(db->check_exclusion_eligibility("8501.10.4020"), (json{{"eligible", false}}));
  EXPECT_TRUE(logs.contains("[ERROR] core.db_manager: Exclusion details lookup failed for 8501.10.4020: "));
  EXPECT_TRUE(logs.contains("[ERROR] core.db_manager: Exclusion eligibility check failed for 8501.10.4020: "));
}

// Of five entries only two load. A code without digits, a record without any code, and a
// non-object element are each skipped. A record with only hts_code_normalized is accepted, with
// hts_code and expires_at stored as empty text. Loading does not deduplicate.
TEST_F(HtsQueryTest, BulkLoadAddsEveryRecordWithDigits) {
  json records = json::array({
      {{"hts_code", "8413.91.9085"}, {"description", "Pump casings"}, {"expires_at", "2099-01-01"}},
      {{"hts_code", "n/a"}, {"description", "No digits"}},
      {{"description", "No code at all"}},
      {{"hts_code_normalized", "8413919096"}, {"product_description", "Pump covers"}},
      "not an object",
  });
  LogCapture logs;
  EXPECT_EQ(db->load_exclusions_from_json(records), 2);  // "n/a" has no code digits
  EXPECT_TRUE(logs.contains("[INFO] core.db_manager: Loaded 2 Section 301 exclusion records from JSON"));
  EXPECT_EQ(db->load_exclusions_from_json(records), 2);
  EXPECT_EQ(exclusion_rows(), 4);  // loading twice doubles the rows
  auto details = db->get_exclusion_details("8413919096");
  ASSERT_TRUE(details);
  EXPECT_EQ((*details)["hts_code"], "");
  EXPECT_EQ((*details)["product_description"], "Pump covers");
  EXPECT_EQ((*details)["expires_at"], "");
}

namespace {

class RemoteRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_install();
    server.server().set_keep_alive_timeout(1);
    server.server().Get("/view/csv", [this](const httplib::Request&, httplib::Response& res) {
      if (fail) {
        res.status = 503;
        return;
      }
      res.set_content(read_file_bytes(std::string(TARVEXA_TEST_FIXTURES) + "/catalog/usitc_small.csv"), "text/csv");
    });
    // Serves 100 generated records. n runs from 8413919000 to 8413919099 and is re-dotted after
    // the fourth and sixth digits, so i = 42 gives 8413.91.9042, the code queried later.
    server.server().Get("/cdn/section301_exclusions.json", [](const httplib::Request&, httplib::Response& res) {
      json d = json::array();
      for (int i = 0; i < 100; ++i) {
        std::string n = std::to_string(8413919000 + i);
        d.push_back({{"hts_code", n.substr(0, 4) + "." + n.substr(4, 2) + "." + n.substr(6)},
                     {"hts_code_normalized", n},
                     {"product_description", "Pump part"},
                     {"list_number", 4},
                     {"expires_at", "2099-12-31"}});
      }
      res.set_content(d.dump(), "application/json");
    });
    std::string base = server.start();
    // The catalog source is redirected through the URL override, which TearDown clears. The
    // exclusion list is redirected through the settings file.
    set_usitc_csv_url_override(base + "/view/csv");
    profile.write_settings(json{{"exclusion_data_url", base + "/cdn/section301_exclusions.json"}}.dump());
  }
  void TearDown() override {
    set_usitc_csv_url_override("");
    reset_install();
  }
  TempProfile profile;
  TestHttpServer server;
  // Read by the catalog handler on the server thread and set by the test thread. When true, the
  // catalog endpoint answers 503.
  std::atomic<bool> fail{false};
};

}  // namespace

// A successful rebuild must leave the CSV cache in the data directory, and the same manager object
// must see the new table. With the server answering 503, the cached CSV alone still rebuilds. Once
// the cache is deleted as well, the update fails and the eleven-row catalog already in place
// stays.
TEST_F(RemoteRefreshTest, CatalogRebuildReplacesTheRuntimeCatalog) {
  DatabaseManager db;
  db.initialize_schema();
  EXPECT_EQ(db.validate_and_enrich_hs_code("8504.40"), "8504.40");  // no catalog yet
  LogCapture logs;
  // Swallows whatever the rebuild prints to stdout; only logger output is asserted.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(db.update_master_database_from_remote());
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(logs.contains("[INFO] core.db_manager: Forcing USITC master DB runtime update..."));
  EXPECT_TRUE(logs.contains("[INFO] core.db_manager: USITC master DB runtime update complete."));
  EXPECT_TRUE(fs::exists(profile.data_dir() + "/hts_data.csv"));
  // The manager reopens its connection and sees the new table; the file still opens with the install key.
  EXPECT_EQ(db.validate_and_enrich_hs_code("8504.40"), "8504409500 (USITC Official)");
  EXPECT_EQ(*db.connection().query_int("SELECT COUNT(*) FROM hts_catalog"), 11);

  // Server down, cache present: still rebuilt. Cache gone as well: failure, catalog kept.
  fail = true;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(db.update_master_database_from_remote());
  fs::remove(profile.data_dir() + "/hts_data.csv");
  EXPECT_FALSE(db.update_master_database_from_remote());
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(
      logs.contains("[ERROR] core.db_manager: Runtime DB update failed (USITC server unreachable or parse "
                    "error)"));
  EXPECT_EQ(*db.connection().query_int("SELECT COUNT(*) FROM hts_catalog"), 11);
}

// The served records carry list_number 4, and eligibility reports 0.075 for them rather than the
// 0.25 seen for list 1 or no list. The loaded count is recorded in metadata, and the download is
// kept as a JSON cache file.
TEST_F(RemoteRefreshTest, ExclusionRefreshRunsThroughTheManager) {
  DatabaseManager db;
  db.initialize_schema();
  ASSERT_TRUE(db.update_exclusion_list_from_remote());
  json hit = db.check_exclusion_eligibility("8413.91.9042");
  EXPECT_EQ(hit["eligible"], true);
  EXPECT_DOUBLE_EQ(hit["duty_rate"].get<double>(), 0.075);
  EXPECT_EQ(db.get_metadata("exclusion_list_count"), "100");
  EXPECT_TRUE(fs::exists(profile.data_dir() + "/exclusion_cache.json"));
}
