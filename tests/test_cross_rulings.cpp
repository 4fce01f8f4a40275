// The CROSS rulings index (storage and lookups) and the export converter, on the encrypted
// runtime database, including an import of real CBP NY rulings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "cross_export.h"
#include "cross_rulings.h"
#include "db_manager.h"
#include "install_key.h"
#include "test_support.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// reset_install runs before the database is created and again after it is released, so no install
// state passes from one test to the next. TearDown closes the database before that second reset.
class CrossDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_install();
    db_ = std::make_unique<DatabaseManager>();
    db_->initialize_schema();
  }
  void TearDown() override {
    db_.reset();
    reset_install();
  }
  // Counts link rows for one ruling. The prepared statement is reset after its single step.
  int64_t links_of(const std::string& number) {
    auto& st = db_->connection().prepare("SELECT COUNT(*) FROM cbp_ruling_hts WHERE ruling_number = ?");
    st.bind(1, number);
    st.step();
    int64_t n = st.get_int(0);
    st.reset();
    return n;
  }
  // Steps through every row. The set removes duplicates and ignores order, so tests compare only
  // which codes are linked.
  std::set<std::string> codes_of(const std::string& number) {
    std::set<std::string> out;
    auto& st = db_->connection().prepare("SELECT hts_code_normalized FROM cbp_ruling_hts WHERE ruling_number = ?");
    st.bind(1, number);
    while (st.step())
      out.insert(st.get_text(0));
    return out;
  }
  // Keeps order and duplicates, so tests can check newest-first ordering and one record per
  // matching link.
  static std::vector<std::string> numbers(const std::vector<RulingRecord>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs)
      out.push_back(r.ruling_number);
    return out;
  }

  // Destroyed in reverse order: the database first, then the log capture, then the profile.
  TempProfile profile_;
  LogCapture logs_;
  std::unique_ptr<DatabaseManager> db_;
};

// Seven entries: a padded number, one code in several forms, a revoked ruling, one without codes,
// a blank number, a missing number, and a null collection with a numeric code. Five of them have a
// usable number.
const json kRulings = json::parse(R"([
  {"ruling_number": " N300001 ", "collection": "NY", "subject": "Power supplies", "ruling_date": "2019-03-01",
   "hts_codes": ["8504.40.9580", "8504.40", "8504"]},
  {"ruling_number": "N300002", "collection": "NY", "subject": "Chargers", "ruling_date": "2021-07-15",
   "status": "active", "hts_codes": ["8504409580", "8504.40.9510"]},
  {"ruling_number": "H300003", "collection": "HQ", "subject": "Revoked one", "ruling_date": "2023-01-01",
   "status": "revoked", "hts_codes": ["8504.40.9580"]},
  {"ruling_number": "N300004", "subject": "Origin only", "ruling_date": "2020-01-01"},
  {"ruling_number": "  ", "subject": "blank number", "hts_codes": ["8504.40.9580"]},
  {"subject": "no number at all"},
  {"ruling_number": "N300005", "collection": null, "ruling_date": "2018-05-05", "hts_codes": [8471300100]}
])");

}  // namespace

// Only digits are kept, then cut to ten. For example "8504.40.9580.12" has twelve digits and
// becomes "8504409580", and "HTS 0101-21" keeps its leading zero as "010121".
TEST(NormalizeCode, KeepsAtMostTenDigits) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"8504.40.95", "85044095"},
               {"8504.40.95.80", "8504409580"},
               {"1901.20.6500", "1901206500"},
               {"8504.40.9580.12", "8504409580"},
               {"HTS 0101-21", "010121"},
               {"", ""},
               {"abc", ""}};
  for (const auto& c : cases)
    EXPECT_EQ(normalize_code(std::string_view(c.in)), c.out) << c.in;
  // A JSON number is turned into its digits, and null gives an empty code.
  EXPECT_EQ(normalize_code_value(json(8471300100)), "8471300100");
  EXPECT_EQ(normalize_code_value(json(nullptr)), "");
}

TEST_F(CrossDbTest, SaveRulingsStoresRulingsAndTheirCitedCodes) {
  EXPECT_EQ(save_rulings(*db_, kRulings), 5);  // the two entries without a number are not counted
  auto& c = db_->connection();
  EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM cbp_rulings"), 5);
  // The number is stored trimmed; "8504.40" is linked as six digits, "8504" not at all.
  EXPECT_EQ(codes_of("N300001"), (std::set<std::string>{"8504409580", "850440"}));
  EXPECT_EQ(links_of("N300004"), 0);  // stored without links
  // A missing status is stored as "active" and a missing collection as "", while an explicit null
  // collection stays NULL.
  EXPECT_EQ(c.query_text("SELECT status FROM cbp_rulings WHERE ruling_number = 'N300004'"), "active");
  EXPECT_EQ(c.query_text("SELECT collection FROM cbp_rulings WHERE ruling_number = 'N300004'"), "");
  EXPECT_EQ(c.query_int("SELECT collection IS NULL FROM cbp_rulings WHERE ruling_number = 'N300005'"), 1);
  // The numeric code of N300005 is linked the same way as a string code.
  EXPECT_EQ(codes_of("N300005"), (std::set<std::string>{"8471300100"}));
  // Every stored row gets an updated_at value.
  EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM cbp_rulings WHERE updated_at IS NULL"), 0);

  // A second import updates the columns of an existing number and only adds links.
  json again = json::parse(R"([{"ruling_number": "N300001", "collection": "NY", "subject": "Power supplies, amended",
                                "ruling_date": "2019-03-02", "status": "revoked", "hts_codes": ["8504.40.9510"]}])");
  // The existing number is updated, not inserted again, so the table still holds five rows. Its
  // old links stay, and the new code is added, making three.
  EXPECT_EQ(save_rulings(*db_, again), 1);
  EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM cbp_rulings"), 5);
  EXPECT_EQ(c.query_text("SELECT subject || '|' || ruling_date || '|' || status FROM cbp_rulings "
                         "WHERE ruling_number = 'N300001'"),
            "Power supplies, amended|2019-03-02|revoked");
  EXPECT_EQ(codes_of("N300001"), (std::set<std::string>{"8504409580", "850440", "8504409510"}));
}

TEST_F(CrossDbTest, SaveRulingsRollsBackEverythingOnAnError) {
  // The middle entry is a string. Even N1, which comes before it, must not be kept.
  json bad = json::parse(R"([{"ruling_number": "N1", "hts_codes": ["8504.40.9580"]}, "not an object",
                             {"ruling_number": "N2"}])");
  EXPECT_EQ(save_rulings(*db_, bad), 0);
  EXPECT_EQ(db_->connection().query_int("SELECT COUNT(*) FROM cbp_rulings"), 0);
  EXPECT_EQ(db_->connection().query_int("SELECT COUNT(*) FROM cbp_ruling_hts"), 0);
  // Entries are numbered from zero in the log message, so the string is entry 1.
  EXPECT_TRUE(logs_.contains("[ERROR] core.cross_rulings: CBP ruling save failed: entry 1 is not an object"));

  // A database error (the link table is gone) also leaves the rulings table as it was.
  db_->connection().exec("DROP TABLE cbp_ruling_hts");
  EXPECT_EQ(save_rulings(*db_, kRulings), 0);
  EXPECT_EQ(db_->connection().query_int("SELECT COUNT(*) FROM cbp_rulings"), 0);
  // The connection is usable afterwards (no transaction left open).
  EXPECT_FALSE(db_->connection().in_transaction());
}

TEST_F(CrossDbTest, FindActiveRulingsBySubheadingNewestFirst) {
  ASSERT_EQ(save_rulings(*db_, kRulings), 5);
  // Under 8504.40: N300002 cites two codes there (listed twice), N300001 two as well; H300003 is
  // revoked and never found.
  auto found = find_active_rulings(*db_, "8504.40.95.80", 10);
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(numbers(found), (std::vector<std::string>{"N300002", "N300002", "N300001", "N300001"}));
  EXPECT_EQ(found[0].ruling_date, "2021-07-15");
  EXPECT_EQ(found[0].subject, "Chargers");
  EXPECT_EQ(found[0].collection, "NY");
  EXPECT_EQ(found[0].status, "active");
  // The limit cuts the list after the first record.
  EXPECT_EQ(find_active_rulings(*db_, "850440", 1).size(), 1u);
  EXPECT_EQ(find_active_rulings(*db_, "8504409580").size(), 4u);  // default limit 5

  struct Case {
    const char* code;
    size_t expected;
  } cases[] = {{"85044", 0},          // five digits: nothing
               {"8504.41.00.00", 0},  // another subheading
               {"8471.30.01.00", 1},  // the numeric code of N300005
               {"999999", 0},         // the top of the digit range
               {"", 0}};
  for (const auto& c : cases)
    EXPECT_EQ(find_active_rulings(*db_, c.code, 10).size(), c.expected) << c.code;

  // The JSON form has exactly five fields.
  auto j = ruling_to_json(found[0]);
  EXPECT_EQ(j["ruling_number"], "N300002");
  EXPECT_EQ(j.size(), 5u);
}

// Only links to the whole normalized code count, and each active ruling counts once. N300002's two
// spellings of 8504409580 normalize to one link.
TEST_F(CrossDbTest, ExactRulingCountNeedsTheWholeCode) {
  ASSERT_EQ(save_rulings(*db_, kRulings), 5);
  struct Case {
    const char* code;
    int64_t expected;
  } cases[] = {
      {"8504.40.95.80", 2},                        // N300001 and N300002; the revoked H300003 does not count
      {"8504.40.95.10", 1}, {"8504.40.95.00", 0},  // only the subheading 850440 is cited: no exact ruling
      {"8504.40", 1},                              // the subheading itself is cited by N300001
      {"85044", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(exact_ruling_count(*db_, c.code), c.expected) << c.code;
}

TEST(CrossExport, DatesCollectionsAndCodes) {
  struct DateCase {
    const char* in;
    const char* out;  // nullptr: not recognised
  } dates[] = {{"2015-12-24", "2015-12-24"},
               {"2015-12-24T00:00:00", "2015-12-24"},
               {"12/24/2015", "2015-12-24"},
               {"1/2/2016", "2016-01-02"},
               {"December 24, 2015", nullptr},
               {"2015-12", nullptr},
               {"", nullptr}};
  for (const auto& d : dates) {
    auto got = cross_date(d.in);
    if (d.out) {
      ASSERT_TRUE(got) << d.in;
      EXPECT_EQ(*got, d.out);
    } else {
      EXPECT_FALSE(got) << d.in;
    }
  }
  // The first letter decides: N is NY, H, W and a leading digit are HQ, and anything else gets an
  // empty collection.
  EXPECT_EQ(cross_collection("N270956"), "NY");
  EXPECT_EQ(cross_collection("H301619"), "HQ");
  EXPECT_EQ(cross_collection("W968434"), "HQ");
  EXPECT_EQ(cross_collection("563205"), "HQ");
  EXPECT_EQ(cross_collection("X1"), "");

  // Six lines, one blank. The first N1 uses snake_case keys and a list that includes a four-digit
  // code and a duplicate. H2 uses camelCase keys, codes in one "; "-separated string, and a
  // revocation flag. N1 appears again with a new subject and code. There is also an empty number,
  // and N3 has an unrecognised date and a revokedBy list.
  std::istringstream in(
      "{\"ruling_number\": \"N1\", \"subject\": \"a\", \"ruling_date\": \"12/01/2020\", "
      "\"tariffs\": [\"1901.20.6500\", \"9817.00.96\", \"0101\", \"1901.20.6500\"], \"status\": \"Complete\"}\n"
      "\n"
      "{\"rulingNumber\": \"H2\", \"subject\": \"b\", \"rulingDate\": \"2021-02-03T00:00:00\", "
      "\"tariffs\": \"8504.40.9580; 8504.40.9510\", \"isRevokedByOperationalLaw\": true}\n"
      "{\"ruling_number\": \"N1\", \"subject\": \"a, corrected\", \"tariffs\": [\"2005.70.9700\"]}\n"
      "{\"ruling_number\": \"\", \"subject\": \"nothing\"}\n"
      "{\"ruling_number\": \"N3\", \"ruling_date\": \"sometime\", \"revokedBy\": [\"N4\"]}\n");
  CrossExportReport rep;
  std::string err;
  auto list = cross_jsonl_to_export(in, &rep, &err);
  ASSERT_TRUE(list) << err;
  ASSERT_EQ(list->size(), 3u);
  const auto& n1 = (*list)[0];
  // Merging keeps the first line's date, takes the later subject and appends the later code.
  // "Complete" becomes "active". The four-digit "0101" is dropped and the duplicate is not
  // repeated.
  EXPECT_EQ(n1.dump(), R"({"ruling_number":"N1","collection":"NY","subject":"a, corrected","ruling_date":"2020-12-01",)"
                       R"("status":"active","hts_codes":["1901206500","98170096","2005709700"]})");
  EXPECT_EQ((*list)[1]["collection"], "HQ");
  EXPECT_EQ((*list)[1]["status"], "revoked");
  EXPECT_EQ((*list)[1]["ruling_date"], "2021-02-03");
  EXPECT_EQ((*list)[1]["hts_codes"], nlohmann::ordered_json::parse(R"(["8504409580","8504409510"])"));
  EXPECT_EQ((*list)[2]["status"], "revoked");
  // An unrecognised date is kept as written and counted, not dropped.
  EXPECT_EQ((*list)[2]["ruling_date"], "sometime");
  // The blank line is not counted. The five codes are three for N1 and two for H2, and "0101" is
  // the one dropped.
  EXPECT_EQ(rep.lines, 5u);
  EXPECT_EQ(rep.rulings, 3u);
  EXPECT_EQ(rep.skipped_no_number, 1u);
  EXPECT_EQ(rep.merged_duplicates, 1u);
  EXPECT_EQ(rep.codes, 5u);
  EXPECT_EQ(rep.codes_dropped, 1u);
  EXPECT_EQ(rep.dates_unrecognised, 1u);

  // The second line is cut off. The error gives the line number and no list is returned.
  std::istringstream broken("{\"ruling_number\": \"N1\"}\n{\"ruling_number\": \"N2\", \n");
  EXPECT_FALSE(cross_jsonl_to_export(broken, nullptr, &err));
  EXPECT_NE(err.find("line 2"), std::string::npos) << err;
  std::istringstream not_object("[1, 2]\n");
  EXPECT_FALSE(cross_jsonl_to_export(not_object, nullptr, &err));
  EXPECT_NE(err.find("line 1: not a JSON object"), std::string::npos) << err;
}

// The real CBP NY rulings: converted, imported, and checked against the ruling letters'
// "TARIFF NO.:" lines.
TEST_F(CrossDbTest, RealRulingsImportAndMatchTheirLetters) {
  // shared_data_path returns an empty string when the data is not present, and the test is then
  // skipped.
  const std::string jsonl = shared_data_path("cross/ny_ruling_ids_scraper.jsonl");
  if (jsonl.empty()) GTEST_SKIP() << "shared CROSS data not present";
  std::ifstream in(jsonl, std::ios::binary);
  CrossExportReport rep;
  std::string err;
  auto list = cross_jsonl_to_export(in, &rep, &err);
  ASSERT_TRUE(list) << err;
  EXPECT_EQ(list->size(), 39u);
  EXPECT_EQ(rep.dates_unrecognised, 0u);

  const std::string out = profile_.root() + "/cross_rulings_export.json";
  ASSERT_TRUE(write_cross_export(out, *list, &err)) << err;
  // Reading the written file back, rather than using the list in memory, checks the format the
  // importer receives.
  json exported = json::parse(read_file_bytes(out));  // the importer's view of the file
  ASSERT_EQ(save_rulings(*db_, exported), 39);

  // Olives from Turkey, 2005.70.9700.
  EXPECT_EQ(exact_ruling_count(*db_, "2005.70.97.00"), 1);
  auto olives = find_active_rulings(*db_, "2005.70.97.00");
  ASSERT_EQ(olives.size(), 1u);
  EXPECT_EQ(olives[0].ruling_number, "N270956");
  EXPECT_EQ(olives[0].collection, "NY");
  EXPECT_EQ(olives[0].ruling_date, "2015-12-24");
  EXPECT_EQ(olives[0].subject, "The tariff classification of olives from Turkey");
  // Two women's cardigan rulings cite 6110.30.3059; newest first.
  EXPECT_EQ(exact_ruling_count(*db_, "6110303059"), 2);
  // Both link the same full code and come back newest first.
  EXPECT_EQ(numbers(find_active_rulings(*db_, "6110.30.30.59")), (std::vector<std::string>{"N301946", "N301925"}));
  // The origin ruling cites nothing.
  EXPECT_EQ(links_of("N308320"), 0);
  // The Chapter 99 heading cited with the goods is linked too.
  EXPECT_EQ(codes_of("N301716"), (std::set<std::string>{"8708996890", "99038803"}));

  // Every code on a letter's "TARIFF NO.:" line is linked to that ruling.
  const std::string texts = shared_data_path("cross/ny_texts");
  ASSERT_FALSE(texts.empty());
  // Matches codes written with dots, such as "6110.30.3059" or "2005.70.97", in the forms the
  // letters use.
  const std::regex code_re(R"(\d{4}\.\d{2}\.\d{2,4})");
  int letters = 0;
  for (const auto& r : exported) {
    const std::string number = r["ruling_number"];
    const std::string path = texts + "/" + number + ".normalized.txt";
    // Rulings without a letter text are left out of the letter count.
    if (!fs::exists(path)) continue;
    std::istringstream letter(read_file_bytes(path));
    std::string line;
    while (std::getline(letter, line)) {
      // Only the first "TARIFF NO.:" line of each letter is checked, because the loop breaks after
      // it.
      if (line.rfind("TARIFF NO.:", 0) != 0) continue;
      ++letters;
      std::set<std::string> linked = codes_of(number);
      for (auto it = std::sregex_iterator(line.begin(), line.end(), code_re); it != std::sregex_iterator(); ++it)
        EXPECT_TRUE(linked.count(normalize_code(std::string_view(it->str())))) << number << ": " << it->str();
      break;
    }
  }
  EXPECT_EQ(letters, 37);  // the two origin rulings carry no tariff line
}

// The stand-alone converter writes an export that the importer reads.
TEST_F(CrossDbTest, ConverterCommandWritesTheExport) {
  const std::string jsonl = shared_data_path("cross/ny_ruling_ids_scraper.jsonl");
  // TARVEXA_BIN_DIR comes from the build; the test is skipped when the tool or the data is not
  // there.
  const std::string exe = std::string(TARVEXA_BIN_DIR) + "/tools/build_cross_export";
  if (jsonl.empty() || !fs::exists(exe)) GTEST_SKIP() << "converter or data not built/present";
  const std::string out = profile_.root() + "/out/cross_rulings_export.json";
  fs::create_directories(profile_.root() + "/out");
  // Paths are wrapped in single quotes for the shell. stdout and stderr both go to log.txt so a
  // failure can print them.
  const std::string cmd = "'" + exe + "' -o '" + out + "' '" + jsonl + "' > '" + profile_.root() + "/log.txt' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << read_file_bytes(profile_.root() + "/log.txt");
  EXPECT_NE(read_file_bytes(profile_.root() + "/log.txt").find("[OK] 39 rulings"), std::string::npos);
  // No .tmp file may be left beside the finished export.
  EXPECT_FALSE(fs::exists(out + ".tmp"));
  EXPECT_EQ(save_rulings(*db_, json::parse(read_file_bytes(out))), 39);

  // A broken input fails with its line number and leaves the previous export in place.
  const std::string before = read_file_bytes(out);
  // The second line is not valid JSON.
  write_file_bytes(profile_.root() + "/bad.jsonl", "{\"ruling_number\": \"N1\"}\n{oops\n");
  const std::string bad =
      "'" + exe + "' -o '" + out + "' '" + profile_.root() + "/bad.jsonl' > '" + profile_.root() + "/log.txt' 2>&1";
  EXPECT_NE(std::system(bad.c_str()), 0);
  EXPECT_NE(read_file_bytes(profile_.root() + "/log.txt").find("line 2"), std::string::npos);
  // The failed run must leave the earlier export byte for byte as it was.
  EXPECT_EQ(read_file_bytes(out), before);
}
