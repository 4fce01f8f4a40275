/*
 * Checks the CSV reader against table-driven cases: splitting records under every quoting and
 * line-ending style, dropping invalid UTF-8 bytes, reading a file with a byte order mark, and the
 * record count of a full tariff export when one is installed. Each case table pairs an input with
 * the exact expected result, and a failure is labelled with the case name.
 */
#include <gtest/gtest.h>

#include "csv_reader.h"
#include "test_support.h"

namespace {

using Records = std::vector<CsvRecord>;

}  // namespace

// Quote handling is lenient. A quote that opens mid-field is kept literally, and text after a
// closing quote is appended, so "ab"cd becomes abcd. A line with no cells yields no record, while
// a line of only commas yields empty cells.
TEST(CsvReader, SplitsRecordsAsRfc4180Says) {
  struct Case {
    const char* name;
    std::string text;
    Records expected;
  } cases[] = {
      {"plain", "a,b,c\r\n1,2,3\r\n", {{"a", "b", "c"}, {"1", "2", "3"}}},
      {"no final line break", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"quoted comma", "\"a,b\",c\n", {{"a,b", "c"}}},
      {"doubled quotes", "\"say \"\"hi\"\"\",x\n", {{"say \"hi\"", "x"}}},
      {"json array in a cell", "\"[\"\"No.\"\",\"\"kg\"\"]\",1\n", {{"[\"No.\",\"kg\"]", "1"}}},
      {"bare LF inside quotes",
       "\"line one\nline two\",z\r\nnext,row\r\n",
       {{"line one\nline two", "z"}, {"next", "row"}}},
      {"CRLF inside quotes", "\"a\r\nb\",c\r\n", {{"a\r\nb", "c"}}},
      {"old Mac line ends", "a,b\r1,2\r", {{"a", "b"}, {"1", "2"}}},
      {"empty cells", ",,\n\"\",x,\n", {{"", "", ""}, {"", "x", ""}}},
      {"blank lines give no record", "a\n\n\r\nb\n", {{"a"}, {"b"}}},
      {"quote inside an unquoted field is kept", "12\" pipe,x\n", {{"12\" pipe", "x"}}},
      {"text after a closing quote is kept", "\"ab\"cd,e\n", {{"abcd", "e"}}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_csv(c.text), c.expected) << c.name;
}

TEST(CsvReader, UnterminatedQuoteIsAnErrorNamingItsLine) {
  try {
    parse_csv("a,b\n1,2\n\"never closed,3\nmore\n");
    FAIL() << "no error";
  } catch (const CsvError& e) {
    EXPECT_NE(std::string(e.what()).find("line 3"), std::string::npos) << e.what();
  }
}

// Only bytes that do not form a well-formed sequence are removed. Everything around them is kept,
// including ASCII that follows a stray lead byte.
TEST(CsvReader, InvalidUtf8BytesAreDroppedAndValidSequencesKept) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"ascii", "abc", "abc"},
      {"two, three and four byte forms", "\xC2\xA2 m\xC2\xB2 \xCA\xBC \xE2\x82\xAC \xF0\x9F\x93\xA6",
       "\xC2\xA2 m\xC2\xB2 \xCA\xBC \xE2\x82\xAC \xF0\x9F\x93\xA6"},
      {"Latin-1 cent sign", "5\xA2/kg", "5/kg"},
      {"lone continuation byte",
       "a\x80"
       "b",
       "ab"},
      {"overlong slash",
       "a\xC0\xAF"
       "b",
       "ab"},
      {"overlong three-byte",
       "a\xE0\x80\xAF"
       "b",
       "ab"},
      {"UTF-16 surrogate",
       "a\xED\xA0\x80"
       "b",
       "ab"},
      {"above U+10FFFF",
       "a\xF4\x90\x80\x80"
       "b",
       "ab"},
      {"truncated at the end", "ab\xE2\x82", "ab"},
      {"lead byte followed by ASCII",
       "\xE2"
       "ab",
       "ab"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(drop_invalid_utf8(c.in), c.out) << c.name;
}

// The byte order mark must not leak into the first header cell. Inside the quoted cell, the
// invalid byte is dropped and the valid sequence after it survives. A missing file raises CsvError
// rather than returning no records.
TEST(CsvReader, FileReadSkipsTheByteOrderMarkAndDropsBadBytes) {
  TempProfile profile;
  std::string path = profile.root() + "/in.csv";
  write_file_bytes(path, "\xEF\xBB\xBFHTS Number,Description\r\n\"0101.21.00\",\"2\xA2/kg \xC2\xA2\"\r\n");
  Records records = read_csv_file(path);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0][0], "HTS Number");
  EXPECT_EQ(records[1][1], "2/kg \xC2\xA2");
  EXPECT_THROW(read_csv_file(profile.root() + "/missing.csv"), CsvError);
}

TEST(CsvReader, RealUsitcExportKeepsItsRecordCount) {
  std::string path = shared_data_path("hts/htsdata.csv");
  // The test is skipped rather than failed when the shared export is not installed.
  if (path.empty()) GTEST_SKIP() << "shared HTS export not present";
  Records records = read_csv_file(path);
  // 35,598 records after the header; 33 of them hold a bare line feed inside a quoted cell.
  ASSERT_EQ(records.size(), 35599u);
  EXPECT_EQ(records[0][0], "HTS Number");
  size_t with_line_feed = 0;
  for (const auto& r : records) {
    ASSERT_EQ(r.size(), 9u) << r[0];
    bool has_lf = false;
    for (const auto& cell : r)
      has_lf = has_lf || cell.find('\n') != std::string::npos;
    if (has_lf) ++with_line_feed;
  }
  EXPECT_EQ(with_line_feed, 33u);
}
