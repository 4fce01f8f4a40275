/*
 * Tests the tariff-schedule import. It covers turning cell text into ten-digit codes, assigning
 * agency flags by chapter, reading CSV and JSON exports (plain or gzipped) into HtsRow records,
 * copying a parent line's rates down to its statistical suffixes, and the full build that
 * downloads, caches and writes the encrypted seed database. BuildTest runs a local HTTP server
 * whose /view/csv handler counts each request and either serves a fixture CSV or answers 503. It
 * also writes settings holding the bootstrap password into a temporary profile. Build tests check
 * printed progress lines, the cache file and the catalog read back through catalog_of, and tests
 * on shared real exports skip when that data is absent.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>

#include "csv_reader.h"
#include "db_paths.h"
#include "hts_import.h"
#include "install_key.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Fixture directory; the trailing slash lets tests append bare file names.
const std::string kFixtures = std::string(TARVEXA_TEST_FIXTURES) + "/catalog/";
// Password written into the profile settings; the tests expect the seed database to open with it
// and to reject any other key.
const std::string kSeedKey = "seed-secret";

// Takes the rates before the description so backfill cases read compactly, but stores them in
// HtsRow order: code, description, general, special, pga. The pga field is always empty here.
HtsRow row(std::string code, std::string general, std::string special, std::string desc = "d") {
  return HtsRow{std::move(code), std::move(desc), std::move(general), std::move(special), ""};
}

// The catalog of a database file, as (code, description, general, special, pga) rows in id order.
std::vector<HtsRow> catalog_of(const std::string& db_path, const std::string& key) {
  // Opening with the caller's key means a wrong key makes this helper throw, which one build test
  // relies on.
  auto conn = open_bundle_db(db_path, key);
  std::vector<HtsRow> rows;
  auto& st =
      conn->prepare("SELECT hs_code, description, general_rate, special_rate, pga_flags FROM hts_catalog ORDER BY id");
  while (st.step())
    rows.push_back({st.get_text(0), st.get_text(1), st.get_text(2), st.get_text(3), st.get_text(4)});
  // Resets the prepared statement so it is not left mid-step when the connection is released on
  // return.
  st.reset();
  return rows;
}

// emplace keeps the first row of a repeated code, so for 7113115000, which appears twice in the
// fixture, the earlier row is the one looked up.
std::map<std::string, HtsRow> by_code(const std::vector<HtsRow>& rows) {
  std::map<std::string, HtsRow> m;
  for (const auto& r : rows)
    m.emplace(r.code, r);  // first row of a code
  return m;
}

// Captures what the importer prints on standard output.
struct StdoutCapture {
  // Capture begins at construction, so the object must exist before the call whose output is
  // checked. text() ends the capture and can be used once.
  StdoutCapture() { testing::internal::CaptureStdout(); }
  std::string text() { return testing::internal::GetCapturedStdout(); }
};

class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.server().set_keep_alive_timeout(1);
    // The build takes the seed database password from these settings; catalog_of later opens the
    // result with the same kSeedKey.
    profile.write_settings(R"({"db_password": ")" + kSeedKey + R"("})");
    // Every request is counted, failed ones included, so tests can assert whether the build tried
    // to download.
    server.server().Get("/view/csv", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      if (fail_download) {
        // A 503 with a text body lets tests check that the error page never overwrites the cache.
        res.status = 503;
        res.set_content("maintenance", "text/plain");
        return;
      }
      res.set_content(csv_body, "text/csv");
    });
    // start() returns the base address, and the build is pointed at this one path.
    url = server.start() + "/view/csv";
  }
  // Both paths sit under the profile's resource root, so each test gets its own seed database and
  // cache.
  std::string seed_db() const { return profile.resource_root() + "/data/customs.db"; }
  std::string cache() const { return profile.resource_root() + "/data/hts_data.csv"; }
  // Runs a build from the test server. std::nullopt means no explicit output path, so the seed
  // database location is used. The third argument is true in every test here.
  bool build(bool force = true) {
    HtsSourceOptions src;
    src.url = url;
    return build_hts_database(force, std::nullopt, true, src);
  }

  TempProfile profile;
  TestHttpServer server;
  std::string url;
  // The fixture bytes that are served, and that a download must leave byte for byte in the cache.
  std::string csv_body = read_file_bytes(kFixtures + "usitc_small.csv");
  // Atomic because the handler runs on the server's thread while the test body sets and reads
  // these.
  std::atomic<bool> fail_download{false};
  std::atomic<int> hits{0};
};

}  // namespace

// Non-digits are dropped. Eight or nine digits are padded with zeros on the right, anything past
// ten is cut off, and six or fewer digits give an empty code.
TEST(HtsImport, CodesAreNormalisedToTenDigits) {
  struct Case {
    const char* cell;
    const char* code;
  } cases[] = {
      {"8504.40.95", "8504409500"},
      {"8504.40.95.10", "8504409510"},
      {" 8504409510 ", "8504409510"},
      {"8504.40.95.10.99", "8504409510"},
      {"850440951", "8504409510"},
      {"8504.40", ""},
      {"8504", ""},
      {"", ""},
      {"HTS 0101.21.00", "0101210000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize_hts_code10(c.cell), c.code) << c.cell;
}

// Flags follow the first two digits alone: 84 and 85 share one set, while 71, 98 and 99 give none.
// A code whose first two characters are not a known chapter, or that is a single character, gives
// an empty string.
TEST(HtsImport, AgenciesComeFromTheChapterMap) {
  struct Case {
    const char* code;
    const char* flags;
  } cases[] = {
      {"0101210010", "FDA,APHIS,FSIS"},
      {"8504409510", "CPSC,FCC,EPA"},
      {"8471300100", "CPSC,FCC,EPA"},
      {"7113115000", ""},
      {"9801001000", ""},
      {"9903881500", ""},
      {"7001000000", "FDA,CPSC"},
      {"7201000000", "EPA,CPSC"},
      {"3923100011", "CPSC,EPA"},
      {"9401310010", "CPSC"},
      {"2201000000", "FDA,TTB"},
      {"ab12345678", ""},
      {"8", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_get_pga_by_chapter(c.code), c.flags) << c.code;
}

TEST(HtsImport, HeaderCellsChooseTheColumns) {
  // USITC's seven-column layout: code 0, description 2, general 4, special 5.
  auto rows = parse_hts_csv_text(
      "HTS Number,Indent,Description,Unit of Quantity,General Rate of Duty,Special Rate of Duty,Column 2\n"
      "8504.40.95.10,4,Power supplies,No.,Free,A+,35%\n");
  ASSERT_EQ(rows.size(), 1u);
  // The pga flags come from the chapter map, since this layout has no agency column.
  EXPECT_EQ(rows[0], (HtsRow{"8504409510", "Power supplies", "Free", "A+", "CPSC,FCC,EPA"}));

  // No header cell matches: positions 0 to 3.
  rows = parse_hts_csv_text("a,b,c,d\n8504.40.95.10,Power supplies,Free,A+\n7113.11.50,Silver,5%\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (HtsRow{"8504409510", "Power supplies", "Free", "A+", "CPSC,FCC,EPA"}));
  EXPECT_EQ(rows[1], (HtsRow{"7113115000", "Silver", "5%", "", ""}));  // short record: empty special

  // An agency column is used where filled and the chapter map fills the gaps.
  rows = parse_hts_csv_text(
      "HTS,Description,General,Special,PGA Agency\n"
      "8504.40.95.10,x,Free,,FDA,EPA\n"
      "\"8504.40.95.20\",y,Free,,\"FDA,EPA\"\n"
      "8504.40.95.30,z,Free,,\n");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].pga_flags, "FDA");  // unquoted "FDA,EPA" is two cells
  EXPECT_EQ(rows[1].pga_flags, "FDA,EPA");
  // An empty agency cell falls back to the chapter 85 flags.
  EXPECT_EQ(rows[2].pga_flags, "CPSC,FCC,EPA");
}

// Empty input, input holding only a byte-order mark and an unclosed quote are all errors, but a
// header with no data lines is not.
TEST(HtsImport, EmptyOrBrokenCsvIsAnError) {
  EXPECT_THROW(parse_hts_csv_text(""), CsvError);
  EXPECT_THROW(parse_hts_csv_text("\xEF\xBB\xBF"), CsvError);
  EXPECT_THROW(parse_hts_csv_text("HTS,Description\n\"8504.40.95.10,never closed\n"), CsvError);
  // A header alone is readable and gives no rows.
  EXPECT_TRUE(parse_hts_csv_text("HTS Number,Description\n").empty());
}

// A line whose code does not end in 00 takes any empty rate from the code with its last two digits
// set to 00. The count is of rows, not of rates. In the repeated-code case the third 0101210000
// row stays blank, yet 0101210020 gets 2% and S, because the parent's last non-empty rates are the
// ones copied.
TEST(HtsImport, StatisticalLinesInheritTheirTariffLinesRates) {
  struct Case {
    const char* name;
    std::vector<HtsRow> in;
    std::vector<std::pair<std::string, std::string>> rates;  // per row after the backfill
    int changed;
  } cases[] = {
      {"both rates copied, counted once",
       {row("8504409500", "Free", "A+"), row("8504409510", "", "")},
       {{"Free", "A+"}, {"Free", "A+"}},
       1},
      {"only the empty rate is taken",
       {row("6109100000", "16.5%", "Free (AU)"), row("6109100012", "", "own")},
       {{"16.5%", "Free (AU)"}, {"16.5%", "own"}},
       1},
      {"a line ending in 00 never inherits from itself",
       {row("7113115000", "5%", "A"), row("7113115000", "", "")},
       {{"5%", "A"}, {"", ""}},
       0},
      {"a child without a parent keeps its blanks", {row("0101210010", "", "")}, {{"", ""}}, 0},
      {"the last non-empty rate of a repeated code wins",
       {row("0101210000", "1%", ""), row("0101210000", "2%", "S"), row("0101210000", "", ""),
        row("0101210020", "", "")},
       {{"1%", ""}, {"2%", "S"}, {"", ""}, {"2%", "S"}},
       1},
      {"a parent with blank rates changes nothing",
       {row("8504409500", "", ""), row("8504409510", "", "")},
       {{"", ""}, {"", ""}},
       0},
  };
  for (const auto& c : cases) {
    auto [rows, changed] = _backfill_child_rates(c.in);
    ASSERT_EQ(rows.size(), c.rates.size()) << c.name;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].general_rate, c.rates[i].first) << c.name << " row " << i;
      EXPECT_EQ(rows[i].special_rate, c.rates[i].second) << c.name << " row " << i;
    }
    // A row counts once even when both rates were filled.
    EXPECT_EQ(changed, c.changed) << c.name;
  }
}

TEST(HtsImport, UsitcCsvLayoutIsReadCompletely) {
  // BOM, CRLF, bare LF inside quoted cells, JSON arrays in the unit column, indent-only rows,
  // a stray Latin-1 byte.
  auto rows = read_hts_source(kFixtures + "usitc_small.csv");
  std::vector<std::string> codes;
  for (const auto& r : rows)
    codes.push_back(r.code);
  EXPECT_EQ(codes, (std::vector<std::string>{"0101210000", "0101210010", "0101210020", "0101300000", "7113115000",
                                             "7113115000", "8504409500", "8504409510", "8504409520", "9801001000",
                                             "9903881500"}));
  // Indent-only rows are skipped, and each quoted description yields a single row.
  EXPECT_EQ(rows[0].description, "Purebredbreeding animals");
  EXPECT_EQ(rows[3], (HtsRow{"0101300000", "Asses", "6.8%", "Free (A+,AU,BH,CL,CO,D,E,IL,JO,KR,MA,OM,P,PA,PE,S,SG)",
                             "FDA,APHIS,FSIS"}));
  EXPECT_EQ(rows[4], (HtsRow{"7113115000", "Other articles of silver", "5%", "Free (A*,AU,\nBH,CL)", ""}));
  // The stray Latin-1 byte comes back in its two-byte UTF-8 form, and the quoted line feed is kept
  // inside the description.
  EXPECT_EQ(rows[8].description, "Rated at 5\xC2\xA2 per\nunit");
  // Four statistical lines inherit. Row 5 is the second 7113115000, which ends in 00 and so has no
  // parent to take from.
  auto [filled, inherited] = _backfill_child_rates(rows);
  EXPECT_EQ(inherited, 4);
  EXPECT_EQ(filled[8].general_rate, "Free");
  EXPECT_EQ(filled[5].general_rate, "");  // 7113.11.50.00 shares its parent's code
}

TEST(HtsImport, JsonExportPlainOrGzippedGivesTheSameRows) {
  auto plain = read_hts_source(kFixtures + "usitc_small.json");
  auto zipped = read_hts_source(kFixtures + "usitc_small.json.gz");
  EXPECT_EQ(plain, zipped);
  // read_hts_json also reads the gzipped file directly and gives the same rows as the
  // format-detecting reader.
  EXPECT_EQ(read_hts_json(kFixtures + "usitc_small.json.gz"), plain);
  ASSERT_EQ(plain.size(), 5u);  // the indent-only row and the 4-digit heading are skipped
  EXPECT_EQ(plain[0],
            (HtsRow{"8471300100", "Portable automatic data processing machines", "Free", "", "CPSC,FCC,EPA"}));
  EXPECT_EQ(plain[4], (HtsRow{"6109100012", "Men's", "", "", "CPSC"}));  // null rates read as empty
  auto [filled, inherited] = _backfill_child_rates(plain);
  EXPECT_EQ(inherited, 2);
  EXPECT_EQ(filled[4].general_rate, "16.5%");

  TempProfile profile;
  // A truncated array fails to parse, and a top-level object instead of an array is rejected too.
  // Both surface as std::runtime_error.
  write_file_bytes(profile.root() + "/bad.json", "[{\"htsno\": \"8504.40.95.10\", ");
  EXPECT_THROW(read_hts_source(profile.root() + "/bad.json"), std::runtime_error);
  write_file_bytes(profile.root() + "/obj.json", "{\"htsno\": \"8504.40.95.10\"}");
  EXPECT_THROW(read_hts_json(profile.root() + "/obj.json"), std::runtime_error);
}

// Expects one request, the body cached byte for byte, all eight progress lines printed and all 11
// fixture rows inserted, both 7113115000 rows included.
TEST_F(BuildTest, DownloadFillsTheCacheAndTheSeedCatalog) {
  StdoutCapture out;
  ASSERT_TRUE(build());
  std::string printed = out.text();
  EXPECT_EQ(hits, 1);
  EXPECT_EQ(read_file_bytes(cache()), csv_body);
  for (const char* line :
       {"[1/4] Connecting to USITC remote server: ", "[2/4] Streaming data... (typically 5-10 seconds)",
        "[OK] Latest data acquired: ", "[3/4] Initializing 10-digit master DB (customs.db)...",
        "[4/4] Dynamic CSV parsing and 10-digit normalization...",
        "[INFO] Inherited the parent rate for 4 statistical suffixes.",
        "[INFO] Bulk inserting 11 cleaned 10-digit records into DB...",
        "[SUCCESS] 10-digit regulatory database (customs.db) built successfully."})
    EXPECT_NE(printed.find(line), std::string::npos) << line << "\n" << printed;

  auto rows = catalog_of(seed_db(), kSeedKey);
  ASSERT_EQ(rows.size(), 11u);
  auto codes = by_code(rows);
  EXPECT_EQ(codes["8504409510"],
            (HtsRow{"8504409510", "With a power output not exceeding <il>50 W</il>", "Free", "", "CPSC,FCC,EPA"}));
  // 0101210020 had a blank rate in the CSV and holds its parent's Free after the build.
  EXPECT_EQ(codes["0101210020"].general_rate, "Free");
  EXPECT_FALSE(fs::exists(seed_db() + "-wal")) << "the connection was left open";
  // The seed database is encrypted with the bootstrap key and has both indexes.
  EXPECT_THROW(catalog_of(seed_db(), "wrong-key"), DbError);
  auto conn = open_bundle_db(seed_db(), kSeedKey);
  EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN "
                            "('idx_hs_code','idx_description')"),
            2);
}

// The 503 is reported with its status, the existing cache is read instead, and the cache keeps its
// previous bytes.
TEST_F(BuildTest, FailedDownloadRebuildsFromTheCacheAndKeepsIt) {
  write_file_bytes(cache(), csv_body);
  fail_download = true;
  StdoutCapture out;
  ASSERT_TRUE(build());
  std::string printed = out.text();
  EXPECT_NE(printed.find("[WARN] Remote server unreachable: HTTP 503"), std::string::npos) << printed;
  EXPECT_NE(printed.find("[INFO] Using local cache for build."), std::string::npos);
  EXPECT_EQ(read_file_bytes(cache()), csv_body);  // the error page did not replace it
  EXPECT_EQ(catalog_of(seed_db(), kSeedKey).size(), 11u);
}

// Without force, a present cache means no request is made at all; the output is captured only to
// keep the test quiet.
TEST_F(BuildTest, WithoutForceAnExistingCacheIsUsedWithoutDownloading) {
  write_file_bytes(cache(), csv_body);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(build(false));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(hits, 0);
}

// With the download failing and no cache file, the build returns false and the seed database is
// never created.
TEST_F(BuildTest, NoSourceAtAllAbortsWithoutTouchingTheDatabase) {
  fail_download = true;
  StdoutCapture out;
  EXPECT_FALSE(build());
  EXPECT_NE(out.text().find("[FATAL] Source CSV data not found. Aborting."), std::string::npos);
  EXPECT_FALSE(fs::exists(seed_db()));
}

// A first good build leaves an 11-row catalog. Each broken cache is then read with the download
// off, fails to parse, and must leave that catalog as it was. A file with no ten-digit line also
// counts as a parse failure.
TEST_F(BuildTest, UnreadableCacheKeepsThePreviousCatalog) {
  testing::internal::CaptureStdout();
  ASSERT_TRUE(build());
  testing::internal::GetCapturedStdout();
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {{"empty file", ""},
               {"unterminated quote", "HTS Number,Description\n\"8504.40.95.10,broken\n"},
               {"no 10-digit line", "HTS Number,Description\n8504,Heading only\n"}};
  for (const auto& c : cases) {
    write_file_bytes(cache(), c.bytes);
    fail_download = true;
    StdoutCapture out;
    EXPECT_FALSE(build()) << c.name;
    EXPECT_NE(out.text().find("[ERROR] CSV parse failed: "), std::string::npos) << c.name;
    EXPECT_EQ(catalog_of(seed_db(), kSeedKey).size(), 11u) << c.name;
  }
}

// The first fallback does not exist and is passed over; the gzipped JSON supplies the 5 rows.
TEST_F(BuildTest, FallbackFilesServeWhenNothingWasDownloaded) {
  fail_download = true;
  HtsSourceOptions src;
  src.url = url;
  src.fallback_files = {profile.root() + "/absent.csv", kFixtures + "usitc_small.json.gz"};
  StdoutCapture out;
  ASSERT_TRUE(build_hts_database(true, std::nullopt, true, src));
  EXPECT_NE(out.text().find("[INFO] Using fallback source: " + kFixtures + "usitc_small.json.gz"), std::string::npos);
  EXPECT_EQ(catalog_of(seed_db(), kSeedKey).size(), 5u);
  EXPECT_FALSE(fs::exists(cache()));  // a fallback is read in place, never taken for a download
}

// from_file stops any request. The explicit path replaces the seed location but is still opened
// with the bootstrap key.
TEST_F(BuildTest, FromFileSkipsTheDownloadAndAnExplicitPathIsUsed) {
  HtsSourceOptions src;
  src.url = url;
  src.from_file = kFixtures + "usitc_small.json";
  std::string other = profile.root() + "/elsewhere/catalog.db";
  testing::internal::CaptureStdout();
  ASSERT_TRUE(build_hts_database(true, other, true, src));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(hits, 0);
  EXPECT_EQ(catalog_of(other, kSeedKey).size(), 5u);
  EXPECT_FALSE(fs::exists(seed_db()));
}

// Every row of the bundled sample must have a general rate once the backfill has run, and the
// sample must cover each listed chapter.
TEST_F(BuildTest, SampleCatalogShippedWithTheProgramImports) {
  HtsSourceOptions src;
  src.from_file = std::string(TARVEXA_SOURCE_DIR) + "/data/sample_hts.csv";
  testing::internal::CaptureStdout();
  ASSERT_TRUE(build_hts_database(true, std::nullopt, true, src));
  testing::internal::GetCapturedStdout();
  auto rows = catalog_of(seed_db(), kSeedKey);
  EXPECT_GE(rows.size(), 50u);
  std::set<std::string> chapters;
  for (const auto& r : rows) {
    chapters.insert(r.code.substr(0, 2));
    EXPECT_FALSE(r.general_rate.empty()) << r.code << " has no rate after the backfill";
  }
  for (const char* ch : {"94", "85", "71", "61", "39", "73", "84"})
    EXPECT_TRUE(chapters.count(ch)) << ch;
}

// The public 2023 export: counts and hand-checked lines.
TEST_F(BuildTest, RealUsitcCsvExport) {
  // An empty path means the shared export is absent, and the test then skips.
  std::string path = shared_data_path("hts/htsdata.csv");
  if (path.empty()) GTEST_SKIP() << "shared HTS export not present";
  auto rows = read_hts_source(path);
  // 7,015 eight-digit and 19,573 ten-digit lines.
  EXPECT_EQ(rows.size(), 26588u);
  auto [filled, inherited] = _backfill_child_rates(rows);
  // The same inherited count must appear in the build's own output further down.
  EXPECT_EQ(inherited, 11377);
  auto codes = by_code(filled);
  // 8504.40.95.10 has blank rates in the CSV; its 8-digit line 8504.40.95 carries "Free".
  EXPECT_EQ(codes["8504409510"],
            (HtsRow{"8504409510", "With a power output not exceeding <il>50 W</il>", "Free", "", "CPSC,FCC,EPA"}));
  // 0101.21.00.10 "Males" takes "Free" from 0101.21.00.
  EXPECT_EQ(codes["0101210010"].general_rate, "Free");
  // 7113.11.20.00 carries its own rates; chapter 71 has no agencies.
  EXPECT_EQ(codes["7113112000"], (HtsRow{"7113112000", "Valued not over $18 per dozen pieces or parts", "13.5%",
                                         "Free (A,AU,BH,CL,CO,D,E,IL,JO,KR,MA,OM,P,PA,PE,S,SG)", ""}));
  // A description with a bare line feed inside its quotes stays one row.
  for (const auto& r : filled)
    ASSERT_EQ(r.code.size(), 10u);

  HtsSourceOptions src;
  src.from_file = path;
  StdoutCapture out;
  ASSERT_TRUE(build_hts_database(true, std::nullopt, true, src));
  EXPECT_NE(out.text().find("[INFO] Inherited the parent rate for 11377 statistical suffixes."), std::string::npos);
  EXPECT_EQ(catalog_of(seed_db(), kSeedKey).size(), 26588u);
}

// The public 2025 Rev. 32 JSON export.
TEST(HtsImport, RealUsitcJsonExport) {
  std::string path = shared_data_path("hts/hts_2025_rev_32.json.gz");
  if (path.empty()) GTEST_SKIP() << "shared HTS JSON export not present";
  auto rows = read_hts_source(path);
  auto [filled, inherited] = _backfill_child_rates(rows);
  auto codes = by_code(filled);
  EXPECT_EQ(codes["8504409510"].general_rate, "Free");
  EXPECT_EQ(codes["8504409510"].pga_flags, "CPSC,FCC,EPA");
  EXPECT_EQ(codes["8504409510"].description, "With a power output not exceeding 50 W");
  EXPECT_EQ(codes["0101210010"].general_rate, "Free");
  EXPECT_EQ(codes["7113112000"].general_rate, "13.5%");
  EXPECT_EQ(codes["7113112000"].pga_flags, "");
  // Prints the totals so the actual counts are visible beside the loose bounds.
  std::cout << "JSON export: " << filled.size() << " rows, " << inherited << " inherited\n";
  EXPECT_GT(filled.size(), 26000u);
  EXPECT_GT(inherited, 10000);
}
