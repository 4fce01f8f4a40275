/*
 * These tests cover the Section 301 exclusion pipeline: turning raw JSON entries into records, the
 * all-or-nothing checks on a parsed set, and the build step that loads a downloaded or cached
 * dataset into the seed database. The ExclusionBuildTest fixture starts a local HTTP server and
 * writes profile settings that point the dataset URL at it. A test then sets the response with
 * serve(), calls build_exclusion_database(force), and reads the outcome back through rows() and
 * config(). The last group checks that datasets extracted from Chapter 99 text pass the same
 * validation and load through the same build.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "build_exclusions.h"
#include "db_paths.h"
#include "exclusion_dataset.h"
#include "exclusion_records.h"
#include "pyjson.h"
#include "test_support.h"

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// The same key is written into the settings as db_password and is used by rows() and config() to
// open the seed database, so the build and the reads use one key.
const std::string kSeedKey = "seed-secret";

// Builds a record that passes validation, made unique by i: i=7 gives "8413.91.0007" and the
// 10-digit normalized code "8413910007". The default list number 3 maps to the 0.25 duty rate.
ojson good_record(int i, ojson list_number = 3) {
  char code[32], norm[16];
  std::snprintf(code, sizeof code, "8413.91.%04d", i);
  std::snprintf(norm, sizeof norm, "841391%04d", i);
  ojson r;
  r["hts_code"] = code;
  r["hts_code_normalized"] = norm;
  r["ch99_heading"] = "9903.88.69";
  // The non-ASCII degree sign lets the cache test check that such text is written unescaped.
  r["product_description"] = "Pump part n\u00b0 " + std::to_string(i);
  r["list_number"] = list_number;
  r["us_note"] = "20(vvv)(iii)";
  r["status"] = "active";
  r["effective_date"] = "2024-06-15";
  r["expires_at"] = "2026-11-09T23:59:59Z";
  r["source_fr_doc"] = "2024-12345";
  r["source_fr_citation"] = "89 FR 46948";
  return r;
}

// With metadata, entry 0 is the metadata object and record i sits at index i. So d[250] is record
// 250 and yields code "8413.91.0250", which the expected validation messages rely on.
ojson dataset(int n, bool with_metadata = true) {
  ojson d = ojson::array();
  // Parsing skips this entry, so record_count is never counted among the valid records.
  if (with_metadata) d.push_back({{"_metadata", {{"record_count", n}}}});
  for (int i = 1; i <= n; ++i)
    d.push_back(good_record(i));
  return d;
}

// The fields match the five columns selected in rows(), in the same order.
struct Row {
  std::string hts_code, normalized, description, expires_at;
  double duty_rate;
};

class ExclusionBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.server().set_keep_alive_timeout(1);
    // The handler runs on the server's thread. It counts each request and answers with whatever
    // serve() last set, taking the same mutex so a body and its status are always read together.
    server.server().Get("/cdn/section301_exclusions.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(m);
      ++hits;
      res.status = status;
      res.set_content(body, "application/json");
    });
    // start() returns the base URL, so the settings can only be written once the server is
    // running.
    std::string base = server.start();
    profile.write_settings(
        ojson{{"db_password", kSeedKey}, {"exclusion_data_url", base + "/cdn/section301_exclusions.json"}}.dump());
  }
  void serve(const std::string& text, int code = 200) {
    std::lock_guard<std::mutex> lock(m);
    body = text;
    status = code;
  }
  std::string seed_db() const { return profile.resource_root() + "/data/customs.db"; }
  std::string cache() const { return profile.resource_root() + "/data/exclusion_cache.json"; }
  // Ordering by id returns rows in insertion order, which is why r[0] corresponds to the first
  // record after the metadata entry.
  std::vector<Row> rows() const {
    auto conn = open_bundle_db(seed_db(), kSeedKey);
    std::vector<Row> out;
    auto& st = conn->prepare(
        "SELECT hts_code, hts_code_normalized, product_description, expires_at, duty_rate FROM section301_exclusions "
        "ORDER BY id");
    while (st.step())
      out.push_back({st.get_text(0), st.get_text(1), st.get_text(2), st.get_text(3), st.get_double(4)});
    st.reset();
    return out;
  }
  // Returns "<absent>" when the key has no row, so a missing setting fails the comparison with a
  // readable value rather than an empty string.
  std::string config(const std::string& key) const {
    auto conn = open_bundle_db(seed_db(), kSeedKey);
    auto& st = conn->prepare("SELECT config_val FROM system_config WHERE config_key = ?");
    st.bind(1, key);
    std::string v = st.step() ? st.get_text(0) : "<absent>";
    st.reset();
    return v;
  }

  TempProfile profile;
  TestHttpServer server;
  std::mutex m;
  std::string body = "[]";
  int status = 200;
  // Counts requests so a test can assert that no download happened.
  int hits = 0;
};

}  // namespace

// Only list 4 gives the 0.075 rate, whether written as the integer 4, a string with or without
// surrounding spaces, or the float 4.0. Null, other lists, "4A", an empty string, 4.5 and true all
// give 0.25.
TEST(ExclusionRecords, DutyRateFollowsTheListNumber) {
  struct Case {
    ojson list;
    double rate;
  } cases[] = {{1, 0.25},       {2, 0.25}, {3, 0.25},    {4, 0.075}, {"4", 0.075}, {" 4 ", 0.075}, {4.0, 0.075},
               {nullptr, 0.25}, {7, 0.25}, {"4A", 0.25}, {"", 0.25}, {4.5, 0.25},  {true, 0.25}};
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(_duty_rate_for(nlohmann::json(c.list)), c.rate) << c.list.dump();
}

// The helper keeps at most the first ten characters: a full timestamp is cut to its date part,
// shorter text is returned whole, and null becomes empty.
TEST(ExclusionRecords, DatesKeepTheirFirstTenCharacters) {
  EXPECT_EQ(_extract_date("2026-11-09T23:59:59Z"), "2026-11-09");
  EXPECT_EQ(_extract_date("2026-11-09"), "2026-11-09");
  EXPECT_EQ(_extract_date("2026"), "2026");
  EXPECT_EQ(_extract_date(""), "");
  EXPECT_EQ(_extract_date(nullptr), "");
}

// The first entry is skipped for its _metadata key even though it carries an hts_code. The third
// and fourth entries are skipped for an empty or missing hts_code. The record that survives with
// few fields shows the defaults: heading 9903.88.69, status "active", an empty us_note and dates
// cut to ten characters. The last record shows that product_description wins over description and
// that a null list_number stays null with the 0.25 rate.
TEST(ExclusionRecords, ParsingSkipsMetadataAndCodelessEntriesAndFillsDefaults) {
  LogCapture logs;
  ojson data = ojson::parse(R"([
    {"_metadata": {"hts_code": "9999.99.9999"}},
    {"hts_code": "8413.91.9085", "hts_code_normalized": "8413919085", "description": "Pump casings",
     "list_number": 4, "effective_date": "2024-06-15T00:00:00Z", "expires_at": "2026-11-09T23:59:59Z"},
    {"hts_code": "", "hts_code_normalized": "8413919096", "description": "No code"},
    {"hts_code_normalized": "8413919096"},
    {"hts_code": "8501.10.4020", "hts_code_normalized": "8501104020", "product_description": "Motors",
     "description": "ignored", "ch99_heading": "9903.88.70", "status": "expired", "list_number": null}
  ])");
  auto records = _parse_records(data);
  ASSERT_EQ(records.size(), 2u);
  const auto& a = records[0];
  EXPECT_EQ(a.hts_code, "8413.91.9085");
  EXPECT_EQ(a.hts_code_normalized, "8413919085");
  EXPECT_EQ(a.ch99_heading, "9903.88.69");
  EXPECT_EQ(a.product_description, "Pump casings");
  EXPECT_EQ(a.list_number, 4);
  EXPECT_DOUBLE_EQ(a.duty_rate, 0.075);
  EXPECT_EQ(a.status, "active");
  EXPECT_EQ(a.us_note, "");
  EXPECT_EQ(a.effective_date, "2024-06-15");
  EXPECT_EQ(a.expires_at, "2026-11-09");
  const auto& b = records[1];
  EXPECT_EQ(b.product_description, "Motors");
  EXPECT_EQ(b.ch99_heading, "9903.88.70");
  EXPECT_EQ(b.status, "expired");
  EXPECT_TRUE(b.list_number.is_null());
  EXPECT_DOUBLE_EQ(b.duty_rate, 0.25);
  EXPECT_EQ(b.expires_at, "");
  // A skipped record is named by its description, or by "unknown" when it has none.
  EXPECT_TRUE(logs.contains("[WARNING] build_exclusions: Skipping record missing hts_code: No code"));
  EXPECT_TRUE(logs.contains("[WARNING] build_exclusions: Skipping record missing hts_code: unknown"));
}

// _validate_records returns no value when the whole set is accepted, and otherwise the reason for
// the first failure. It needs at least 100 records, a normalized code of exactly ten digits in
// each, a non-blank expires_at and a non-empty product description. A single bad record rejects
// the whole set.
TEST(ExclusionRecords, ValidationIsAllOrNothing) {
  auto parsed = [](const ojson& d) { return _parse_records(d); };
  struct Case {
    const char* name;
    ojson data;
    std::optional<std::string> reason;
  } cases[] = {
      {"100 good records pass", dataset(100), std::nullopt},
      {"99 good records are too few", dataset(99), "only 99 valid records (minimum 100)"},
      {"metadata is not counted", dataset(99, true), "only 99 valid records (minimum 100)"},
      {"one 8-digit code among 500",
       [] {
         auto d = dataset(500);
         // Index 250 is record 250 because index 0 holds the metadata.
         d[250]["hts_code_normalized"] = "84139100";
         return d;
       }(),
       "hts_code_normalized '84139100' is not 10 digits"},
      {"a code with dots",
       [] {
         auto d = dataset(120);
         d[3]["hts_code_normalized"] = "8413.91.00";
         return d;
       }(),
       "hts_code_normalized '8413.91.00' is not 10 digits"},
      {"one blank expiry among 500",
       [] {
         auto d = dataset(500);
         // A value of only spaces counts as empty. The message names the record by its hts_code,
         // here record 400.
         d[400]["expires_at"] = "   ";
         return d;
       }(),
       "record 8413.91.0400 has an empty expires_at"},
      {"neither product_description nor description",
       [] {
         auto d = dataset(150);
         d[10].erase("product_description");
         return d;
       }(),
       "record 8413.91.0010 has an empty product_description"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_validate_records(parsed(c.data)), c.reason) << c.name;
  // description stands in for a missing product_description
  auto d = dataset(150);
  d[10].erase("product_description");
  d[10]["description"] = "Pump part";
  EXPECT_EQ(_validate_records(parsed(d)), std::nullopt);
}

// Records 1 and 2 get list 4 as an integer and as a string, and both must be stored at 0.075,
// while record 3 keeps list 3 and 0.25. The update timestamp in the config is checked only for its
// length of 19 characters.
TEST_F(ExclusionBuildTest, AcceptedDatasetReplacesTheTableAndIsCached) {
  ojson d = dataset(150);
  d[1]["list_number"] = 4;
  d[2]["list_number"] = "4";
  serve(d.dump());
  LogCapture logs;
  ASSERT_TRUE(build_exclusion_database(true));
  auto r = rows();
  ASSERT_EQ(r.size(), 150u);
  EXPECT_EQ(r[0].hts_code, "8413.91.0001");
  EXPECT_EQ(r[0].expires_at, "2026-11-09");
  EXPECT_DOUBLE_EQ(r[0].duty_rate, 0.075);
  EXPECT_DOUBLE_EQ(r[1].duty_rate, 0.075);
  EXPECT_DOUBLE_EQ(r[2].duty_rate, 0.25);
  EXPECT_EQ(config("exclusion_list_count"), "150");
  EXPECT_EQ(config("exclusion_list_updated").size(), 19u);
  // Two-space indented UTF-8 with non-ASCII text as it stands, keys in the dataset's order.
  PyDumpOptions pretty;
  pretty.ensure_ascii = false;
  pretty.indent = 2;
  std::string cached = read_file_bytes(cache());
  // The cache holds the downloaded dataset itself, metadata entry included, in its original key
  // order, and not the parsed records.
  EXPECT_EQ(cached, py_dumps(d, pretty));
  EXPECT_NE(cached.find("\n  {\n    \"_metadata\": {"), std::string::npos);
  EXPECT_NE(cached.find("n\u00b0 1"), std::string::npos);
  for (const char* line : {"[INFO] build_exclusions: Parsed 150 valid exclusion records.",
                           "[INFO] build_exclusions: Inserted/updated 150 exclusion records into customs.db.",
                           "[INFO] build_exclusions: Section 301 exclusion database build complete — 150 active "
                           "exclusions."})
    EXPECT_TRUE(logs.contains(line)) << line;

  // A second accepted dataset replaces, not adds.
  serve(dataset(120).dump());
  // A second successful build leaves exactly 120 rows, so the previous 150 are removed rather than
  // kept alongside.
  ASSERT_TRUE(build_exclusion_database(true));
  EXPECT_EQ(rows().size(), 120u);
  EXPECT_EQ(config("exclusion_list_count"), "120");
}

// A refused payload leaves the 150 rows from the first build in place, yet the cache is
// overwritten with the refused data, as the comparison on the cache file shows for each case.
TEST_F(ExclusionBuildTest, RefusedDatasetKeepsTheTableButReplacesTheCache) {
  serve(dataset(150).dump());
  ASSERT_TRUE(build_exclusion_database(true));
  struct Case {
    const char* name;
    ojson data;
    std::string reason;
  } cases[] = {
      {"99 records", dataset(99), "only 99 valid records (minimum 100)"},
      {"one bad code in 500",
       [] {
         auto d = dataset(500);
         d[77]["hts_code_normalized"] = "84139100";
         return d;
       }(),
       "hts_code_normalized '84139100' is not 10 digits"},
  };
  for (const auto& c : cases) {
    serve(c.data.dump());
    LogCapture logs;
    EXPECT_FALSE(build_exclusion_database(true)) << c.name;
    EXPECT_TRUE(
        logs.contains("[ERROR] build_exclusions: Refusing to refresh exclusion table — payload failed "
                      "validation (" +
                      c.reason + "); existing data kept."))
        << c.name;
    EXPECT_EQ(rows().size(), 150u) << c.name;
    EXPECT_EQ(ojson::parse(read_file_bytes(cache())), c.data) << c.name;
  }
  // Only metadata: nothing to parse.
  serve(R"([{"_metadata": {}}])");
  LogCapture logs;
  // A payload with only metadata fails before validation with its own message, and the table is
  // still kept.
  EXPECT_FALSE(build_exclusion_database(true));
  EXPECT_TRUE(logs.contains("[ERROR] build_exclusions: No valid exclusion records found in data."));
  EXPECT_EQ(rows().size(), 150u);
}

// The cache file holds 130 records plus the metadata entry, hence the 131 in the log line while
// the table gets 130 rows. An HTTP 502 is logged as a network error, and the build still succeeds
// from the cache.
TEST_F(ExclusionBuildTest, FailedDownloadFallsBackToTheCache) {
  write_file_bytes(cache(), py_dumps(dataset(130)));
  serve("gateway down", 502);
  LogCapture logs;
  ASSERT_TRUE(build_exclusion_database(true));
  EXPECT_TRUE(logs.contains("[WARNING] build_exclusions: Network error downloading exclusion data: HTTP 502"));
  EXPECT_TRUE(logs.contains("[INFO] build_exclusions: Loaded 131 records from cache: " + cache()));
  EXPECT_EQ(rows().size(), 130u);

  // A body that is not JSON is an error too, and the cache stays as it was.
  std::string before = read_file_bytes(cache());
  // A truncated JSON body with status 200 is logged as a parse error. The build still returns
  // true, and the cache file is left byte-for-byte as it was.
  serve("[{\"hts_code\": ", 200);
  LogCapture logs2;
  ASSERT_TRUE(build_exclusion_database(true));
  EXPECT_TRUE(logs2.contains("[ERROR] build_exclusions: JSON parse error in downloaded data: "));
  EXPECT_EQ(read_file_bytes(cache()), before);
}

// With the cache removed and a 404 download, there is no data source at all, so the build returns
// false and the existing 150 rows survive.
TEST_F(ExclusionBuildTest, NoDownloadAndNoCacheChangesNothing) {
  serve(dataset(150).dump());
  ASSERT_TRUE(build_exclusion_database(true));
  fs::remove(cache());
  serve("", 404);
  LogCapture logs;
  EXPECT_FALSE(build_exclusion_database(true));
  EXPECT_TRUE(logs.contains("[WARNING] build_exclusions: No cache file found at " + cache()));
  EXPECT_TRUE(
      logs.contains("[ERROR] build_exclusions: No exclusion data available — download failed and no cache "
                    "found."));
  EXPECT_EQ(rows().size(), 150u);

  // A malformed cache reads as no data.
  write_file_bytes(cache(), "{not json");
  LogCapture logs2;
  EXPECT_FALSE(build_exclusion_database(true));
  // An unreadable cache is logged and treated like a missing one, so the build fails.
  EXPECT_TRUE(logs2.contains("[ERROR] build_exclusions: Failed to read cache file: "));
}

// Without force, the build reads the cache and never contacts the server, as the zero request
// count shows.
TEST_F(ExclusionBuildTest, WithoutForceTheCacheIsReadAndNothingDownloaded) {
  write_file_bytes(cache(), py_dumps(dataset(100)));
  ASSERT_TRUE(build_exclusion_database(false));
  EXPECT_EQ(hits, 0);
  EXPECT_EQ(rows().size(), 100u);
}

// The table is created with an older schema that lacks duty_rate and holds one old row. The build
// must add the column and replace that row, leaving 100 rows with computed rates.
TEST_F(ExclusionBuildTest, OlderTableGainsTheDutyRateColumn) {
  {
    fs::create_directories(fs::path(seed_db()).parent_path());
    auto conn = open_bundle_db(seed_db(), kSeedKey);
    conn->exec(
        "CREATE TABLE section301_exclusions (id INTEGER PRIMARY KEY AUTOINCREMENT, hts_code TEXT NOT NULL, "
        "hts_code_normalized TEXT NOT NULL, ch99_heading TEXT NOT NULL DEFAULT '9903.88.69', product_description TEXT "
        "NOT NULL, list_number INTEGER, us_note TEXT, status TEXT NOT NULL DEFAULT 'active', effective_date TEXT, "
        "expires_at TEXT NOT NULL, source_fr_doc TEXT, source_fr_citation TEXT, created_at TIMESTAMP DEFAULT "
        "CURRENT_TIMESTAMP, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);"
        "INSERT INTO section301_exclusions (hts_code, hts_code_normalized, product_description, expires_at) "
        "VALUES ('x', '1234567890', 'old', '2020-01-01');");
  }
  ojson d = dataset(100);
  d[1]["list_number"] = 4;  // d[0] is the metadata entry
  serve(d.dump());
  ASSERT_TRUE(build_exclusion_database(true));
  auto r = rows();
  ASSERT_EQ(r.size(), 100u);
  EXPECT_DOUBLE_EQ(r[0].duty_rate, 0.075);
}

// Runs the command-line tool against the same profile and server. It exits 0 on success and 1 when
// validation refuses the data, and prints "LEVEL: message" lines rather than the bracketed logger
// format. The test is skipped when the tool has not been built.
TEST_F(ExclusionBuildTest, CommandReportsItsOutcomeInExitStatusAndPlainLines) {
  std::string exe = std::string(TARVEXA_BIN_DIR) + "/tools/build_exclusions";
  if (!fs::exists(exe)) GTEST_SKIP() << "build_exclusions not built";
  auto run = [&](std::string& out) {
    // Redirecting stderr into stdout captures the log lines wherever the tool writes them.
    std::string cmd = "\"" + exe + "\" 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    out.clear();
    // Reads until fread returns 0, so the whole output is collected before pclose waits for the
    // exit status.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
      out.append(buf, n);
    return WEXITSTATUS(pclose(p));
  };
  std::string out;
  serve(dataset(100).dump());
  EXPECT_EQ(run(out), 0) << out;
  EXPECT_NE(out.find("INFO: Parsed 100 valid exclusion records.\n"), std::string::npos) << out;
  EXPECT_EQ(rows().size(), 100u);
  // Twenty records fall below the minimum of 100, so this run must exit with status 1.
  serve(dataset(20).dump());
  EXPECT_EQ(run(out), 1) << out;
  EXPECT_NE(out.find("ERROR: Refusing to refresh exclusion table"), std::string::npos) << out;
}

// ---- The dataset made from the Chapter 99 text ----

TEST(ExclusionDataset, UsDatesBecomeIsoDates) {
  // Only a full month name followed by a day, a comma and a year converts. The abbreviated month,
  // an impossible day and text already in ISO form all give an empty string.
  EXPECT_EQ(us_date_to_iso("November 9, 2026"), "2026-11-09");
  EXPECT_EQ(us_date_to_iso("January 1, 2024"), "2024-01-01");
  EXPECT_EQ(us_date_to_iso("Sept 9, 2026"), "");
  EXPECT_EQ(us_date_to_iso("June 40, 2024"), "");
  EXPECT_EQ(us_date_to_iso("2026-11-09"), "");
}

// The excerpt has six numbered entries but yields seven records, because one pump-casing entry
// lists two codes that share one description. Each record's list number follows its subdivision of
// note 20, and its heading and effective date come from the heading it falls under.
TEST(ExclusionDataset, ExcerptWithPageBreaksAndHistoryClauses) {
  std::string path = std::string(TARVEXA_TEST_FIXTURES) + "/exclusions/chapter99_excerpt.txt";
  Chapter99Exclusions r = extract_chapter99_exclusions(read_chapter99_text(path));
  EXPECT_TRUE(r.warnings.empty()) << r.warnings.front();
  EXPECT_EQ(r.entries, 6);
  const ojson& d = r.dataset;
  ASSERT_TRUE(d[0].contains("_metadata"));
  struct Want {
    const char* code;
    const char* description;
    const char* note;
    const char* heading;
    int list;
    const char* effective;
  } want[] = {
      {"8483.50.9040", "Products of China classified in statistical reporting number 8483.50.9040", "20(vvv)(i)",
       "9903.88.69", 1, "2024-06-15"},
      {"8413.91.9085", "Pump casings and bodies, each valued not over 5\u00a2", "20(vvv)(i)", "9903.88.69", 1,
       "2024-06-15"},
      {"8413.91.9096", "Pump casings and bodies, each valued not over 5\u00a2", "20(vvv)(i)", "9903.88.69", 1,
       "2024-06-15"},
      {"7210.49.0091", "Plates of 1 m\u00b2 or more, electroplated", "20(vvv)(i)", "9903.88.69", 1, "2024-06-15"},
      {"8501.10.4020", "Motors of an output not exceeding 18.65 W", "20(vvv)(ii)", "9903.88.69", 2, "2024-06-15"},
      {"6116.93.8800", "Knitted gloves", "20(vvv)(iv)", "9903.88.69", 4, "2024-06-15"},
      {"8486.10.0000", "Silicon growth furnaces, for use in solar wafer manufacturing", "20(www)", "9903.88.70", 2,
       "2024-01-01"},
  };
  // The extra element is the metadata entry at index 0.
  ASSERT_EQ(d.size(), std::size(want) + 1);
  for (size_t i = 0; i < std::size(want); ++i) {
    const ojson& rec = d[i + 1];
    const Want& w = want[i];
    EXPECT_EQ(rec["hts_code"], w.code) << i;
    std::string norm = w.code;
    std::erase(norm, '.');
    EXPECT_EQ(rec["hts_code_normalized"], norm) << i;
    EXPECT_EQ(rec["product_description"], w.description) << i;
    EXPECT_EQ(rec["us_note"], w.note) << i;
    EXPECT_EQ(rec["ch99_heading"], w.heading) << i;
    EXPECT_EQ(rec["list_number"], w.list) << i;
    EXPECT_EQ(rec["effective_date"], w.effective) << i;
    EXPECT_EQ(rec["expires_at"], "2026-11-09") << i;
    EXPECT_EQ(rec["status"], "active") << i;
  }
  // A record that cites several Federal Register documents gets them joined with "; " in a single
  // string.
  EXPECT_EQ(d[1]["source_fr_citation"],
            "83 Fed. Reg. 40823 (August 16, 2018); 83 Fed. Reg. 47326 (September 18, 2018)");
  EXPECT_EQ(d[7]["source_fr_citation"], "83 Fed. Reg. 47236 (September 18, 2018)");
}

// Text without the exclusion note throws. Cutting the excerpt just before the "9903.88.68 1/"
// marker leaves the list without the heading that supplies the expiry date, so extraction throws
// as well.
TEST(ExclusionDataset, TextWithoutTheExclusionNoteIsAnError) {
  EXPECT_THROW(extract_chapter99_exclusions("Chapter 99\n(20) (a) nothing here\n"), std::runtime_error);
  // The list without its heading has no expiry date to give.
  std::string path = std::string(TARVEXA_TEST_FIXTURES) + "/exclusions/chapter99_excerpt.txt";
  std::string text = read_chapter99_text(path);
  text = text.substr(0, text.find("9903.88.68 1/"));
  EXPECT_THROW(extract_chapter99_exclusions(text), std::runtime_error);
}

// Needs the shared compressed Chapter 99 text and is skipped when it is absent. There are 178
// numbered entries but 190 records, since some entries list several codes. The 191 dataset
// elements add the metadata entry, and the per-note counts sum to 190.
TEST(ExclusionDataset, RealChapter99TextGivesAnAcceptedDataset) {
  std::string path = shared_data_path("section301/chapter99_2026_rev_6.txt.gz");
  if (path.empty()) GTEST_SKIP() << "shared Chapter 99 text not present";
  Chapter99Exclusions r = extract_chapter99_exclusions(read_chapter99_text(path));
  EXPECT_TRUE(r.warnings.empty()) << r.warnings.front();
  // 47 + 22 + 70 + 25 numbered entries under (vvv), 14 under (www).
  EXPECT_EQ(r.entries, 178);
  EXPECT_EQ(r.dataset.size(), 191u);
  ASSERT_EQ(r.headings.size(), 2u);
  EXPECT_EQ(r.headings[0].heading, "9903.88.69");
  EXPECT_EQ(r.headings[0].expires_at, "2026-11-09");
  EXPECT_EQ(r.headings[1].heading, "9903.88.70");
  std::map<std::string, int> per_note;
  for (size_t i = 1; i < r.dataset.size(); ++i)
    ++per_note[r.dataset[i]["us_note"].get<std::string>()];
  EXPECT_EQ(per_note,
            (std::map<std::string, int>{
                {"20(vvv)(i)", 50}, {"20(vvv)(ii)", 23}, {"20(vvv)(iii)", 72}, {"20(vvv)(iv)", 31}, {"20(www)", 14}}));
  // Entry (vvv)(i)(4): pump casings, now under two numbers.
  const ojson& casing = r.dataset[5];
  EXPECT_EQ(casing["hts_code"], "8413.91.9096");
  EXPECT_EQ(casing["product_description"], "Pump casings and bodies");
  EXPECT_EQ(casing["item_number"], 4);
  // The extracted dataset must pass the same parsing and validation as a downloaded one.
  EXPECT_EQ(_validate_records(_parse_records(r.dataset)), std::nullopt);
}

TEST_F(ExclusionBuildTest, ConvertedDatasetLoadsThroughTheCdn) {
  std::string path = shared_data_path("section301/chapter99_2026_rev_6.txt.gz");
  if (path.empty()) GTEST_SKIP() << "shared Chapter 99 text not present";
  PyDumpOptions pretty;
  pretty.ensure_ascii = false;
  pretty.indent = 2;
  // The server returns the converted dataset in the same pretty-printed form that the cache uses.
  serve(py_dumps(extract_chapter99_exclusions(read_chapter99_text(path)).dataset, pretty));
  ASSERT_TRUE(build_exclusion_database(true));
  auto r = rows();
  // All 190 records load, and the first row is the first entry of the text.
  ASSERT_EQ(r.size(), 190u);
  EXPECT_EQ(r[0].normalized, "8483509040");
  EXPECT_EQ(r[0].expires_at, "2026-11-09");
}

// The settings value is used only when it is a non-empty string. An empty string, a number or a
// missing key all fall back to DEFAULT_INDEX_URL followed by the dataset's file name.
TEST(ExclusionRecords, DatasetUrlComesFromTheSettingsOrTheCdn) {
  const std::string cdn = std::string(DEFAULT_INDEX_URL) + "/section301_exclusions.json";
  EXPECT_EQ(exclusion_data_url(nlohmann::json::object()), cdn);
  EXPECT_EQ(exclusion_data_url(nlohmann::json{{"exclusion_data_url", ""}}), cdn);
  EXPECT_EQ(exclusion_data_url(nlohmann::json{{"exclusion_data_url", 5}}), cdn);
  EXPECT_EQ(exclusion_data_url(nlohmann::json{{"exclusion_data_url", "http://127.0.0.1:9/x.json"}}),
            "http://127.0.0.1:9/x.json");
}
