/*
 * Checks the spreadsheet reader end to end: read_first_sheet opens a workbook and returns a
 * SheetReadResult whose ok flag, error text and rows are asserted, and rows_to_csv turns the rows
 * into the text most checks compare. Workbooks are built at run time with libxlsxwriter, edited
 * afterwards with libzip, or taken from shared data files that are skipped when absent. The
 * expectations fix the reader's rules: rows without values are dropped, gaps inside a row become
 * empty fields, formulas give their stored result, and date-styled numbers render as the sheet
 * shows them.
 */
#include <gtest/gtest.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <QRegularExpression>
#include <QTemporaryDir>
#include <cctype>
#include <map>

#include "spreadsheet.h"
#include "test_support.h"

namespace {

// A small invoice sheet with every kind of cell the reader must turn into text.
std::string write_fixture_xlsx(const std::string& path, bool constant_memory) {
  // Zero-initialised so only constant_memory differs from the defaults; that flag decides whether
  // strings go to the shared-string part or inline in the worksheet, and the reader must handle
  // both.
  lxw_workbook_options options = {};
  options.constant_memory = constant_memory ? LXW_TRUE : LXW_FALSE;
  lxw_workbook* wb = workbook_new_opt(path.c_str(), &options);
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Invoice");
  // This sheet has content too, so the expected CSV shows that only the first sheet is read.
  lxw_worksheet* second = workbook_add_worksheet(wb, "Ignored");
  lxw_format* iso = workbook_add_format(wb);
  format_set_num_format(iso, "yyyy-mm-dd");
  lxw_format* us = workbook_add_format(wb);
  // Built-in index 14 carries no format string, so the reader must know it by number; the CSV
  // expects it to show as 12/31/2023.
  format_set_num_format_index(us, 14);
  lxw_format* stamp = workbook_add_format(wb);
  format_set_num_format(stamp, "d-mmm-yy h:mm AM/PM");
  lxw_format* money = workbook_add_format(wb);
  // Not a date style: the CSV expects 12.5, not 12.50, so number formats other than dates are not
  // applied.
  format_set_num_format(money, "#,##0.00");

  const char* headers[] = {"Description", "Qty", "Unit Price", "Amount", "Ship Date", "Paid", "Note"};
  for (int c = 0; c < 7; ++c)
    worksheet_write_string(ws, 0, c, headers[c], nullptr);

  worksheet_write_string(ws, 1, 0, "Swivel chair, black", nullptr);
  worksheet_write_number(ws, 1, 1, 3, nullptr);
  worksheet_write_number(ws, 1, 2, 12.5, money);
  // The cached result 37.5 is what the reader must return, since the CSV expects the value and not
  // the expression.
  worksheet_write_formula_num(ws, 1, 3, "=B2*C2", nullptr, 37.5);
  lxw_datetime d1 = {2024, 3, 7, 0, 0, 0};
  worksheet_write_datetime(ws, 1, 4, &d1, iso);
  worksheet_write_boolean(ws, 1, 5, 1, nullptr);
  worksheet_write_string(ws, 1, 6, "He said \"rush\"", nullptr);

  worksheet_write_string(ws, 2, 0, "Café table – oak", nullptr);
  worksheet_write_number(ws, 2, 1, 2.75, nullptr);
  lxw_datetime d2 = {2023, 12, 31, 0, 0, 0};
  worksheet_write_datetime(ws, 2, 4, &d2, us);
  worksheet_write_boolean(ws, 2, 5, 0, nullptr);
  worksheet_write_string(ws, 2, 6, "line one\nline two", nullptr);

  // Row 4 left empty on purpose; row 5 has a date-time and a text formula.
  worksheet_write_string(ws, 4, 0, "Freight", nullptr);
  lxw_datetime d3 = {2024, 1, 5, 14, 30, 0};
  worksheet_write_datetime(ws, 4, 4, &d3, stamp);
  worksheet_write_formula_str(ws, 4, 6, "=\"FOB \"&\"Ningbo\"", nullptr, "FOB Ningbo");

  worksheet_write_string(second, 0, 0, "not the first sheet", nullptr);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void.
  EXPECT_EQ(workbook_close(wb), LXW_NO_ERROR);
  return path;
}

}  // namespace

TEST(Spreadsheet, XlsxFixtureBecomesExactCsvText) {
  QTemporaryDir dir;
  for (bool constant_memory : {false, true}) {  // shared strings, then inline strings
    std::string path = dir.filePath(constant_memory ? "inline.xlsx" : "shared.xlsx").toStdString();
    write_fixture_xlsx(path, constant_memory);
    // The expected text has no line for row 4, so a row without values is dropped rather than kept
    // as a blank line.
    SheetReadResult r = read_first_sheet(path);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(rows_to_csv(r.rows),
              "Description,Qty,Unit Price,Amount,Ship Date,Paid,Note\n"
              "\"Swivel chair, black\",3,12.5,37.5,2024-03-07,TRUE,\"He said \"\"rush\"\"\"\n"
              "Café table – oak,2.75,,,12/31/2023,FALSE,\"line one\nline two\"\n"
              "Freight,,,,5-Jan-24 2:30 PM,,FOB Ningbo\n")
        << (constant_memory ? "inline strings" : "shared strings");
  }
}

TEST(Spreadsheet, DateFormatsRenderAsTheSheetShowsThem) {
  struct Case {
    double serial;
    const char* format;
    const char* shown;
  } cases[] = {
      {45358, "yyyy-mm-dd", "2024-03-07"},
      {45358, "m/d/yyyy", "3/7/2024"},
      {45358, "dd/mm/yy", "07/03/24"},
      {45358, "mmmm d, yyyy", "March 7, 2024"},
      {45358, "ddd dd-mmm-yyyy", "Thu 07-Mar-2024"},
      {45358.75, "yyyy-mm-dd hh:mm:ss", "2024-03-07 18:00:00"},
      {45358.5, "h:mm AM/PM", "12:00 PM"},
      {0.0416666667, "h:mm:ss", "1:00:00"},
      {1.5, "[h]:mm", "36:00"},
      {60, "yyyy-mm-dd", "1900-02-29"},
      {61, "yyyy-mm-dd", "1900-03-01"},
      {45358, "[$-409]mmm\\ d\", \"yyyy;@", "Mar 7, 2024"},
  };
  // Serial 60 gives 1900-02-29, so that day is kept and 61 follows it; [h] counts elapsed hours
  // past 24 (1.5 days = 36:00); the locale prefix, escaped characters and the trailing ;@ section
  // are consumed, not printed.
  for (const auto& c : cases)
    EXPECT_EQ(render_excel_date(c.serial, c.format), c.shown) << c.format;
  // 45358 - 43896 = 1462, so under the 1904 date system this serial lands on the same day as 45358
  // does in the default one.
  EXPECT_EQ(render_excel_date(43896, "yyyy-mm-dd", /*date1904=*/true), "2024-03-07");

  // Index 14 is a date with no format string while index 4 is not; quoted literal text such as "
  // days" must not be read as date tokens although it holds d and y.
  EXPECT_TRUE(is_date_format(14, ""));
  EXPECT_TRUE(is_date_format(-1, "dd/mm/yyyy"));
  EXPECT_FALSE(is_date_format(-1, "#,##0.00"));
  EXPECT_FALSE(is_date_format(-1, "0.00\" days\""));
  EXPECT_FALSE(is_date_format(-1, "General"));
  EXPECT_FALSE(is_date_format(4, ""));
}

TEST(Spreadsheet, UnreadableWorkbooksFailWithATextForTheBroker) {
  QTemporaryDir dir;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"notes.xlsx", "this is plain text, not a zip archive"},
      {"empty.xlsx", ""},
      {"fake.xls", "PK\x03\x04 definitely not BIFF"},
      {"truncated.xls", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)},
  };
  // Each file fails in its own way: contents that don't match the extension, no bytes at all, or a
  // header cut short; all must give ok false and the shared message rather than throw.
  for (const auto& c : cases) {
    std::string path = dir.filePath(c.name).toStdString();
    write_file_bytes(path, c.bytes);
    SheetReadResult r = read_first_sheet(path);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_NE(r.error.find("Cannot read the Excel workbook"), std::string::npos) << c.name << ": " << r.error;
  }
  EXPECT_FALSE(read_first_sheet(dir.filePath("missing.xlsx").toStdString()).ok);
}

TEST(Spreadsheet, XlsxMissingWorksheetPartIsAnErrorNotACrash) {
  QTemporaryDir dir;
  std::string path = dir.filePath("broken.xlsx").toStdString();
  write_fixture_xlsx(path, false);
  // Keep the workbook but drop the worksheet it points to.
  zip_t* z = zip_open(path.c_str(), 0, nullptr);
  ASSERT_NE(z, nullptr);
  zip_int64_t idx = zip_name_locate(z, "xl/worksheets/sheet1.xml", 0);
  ASSERT_GE(idx, 0);
  // zip_delete only marks the entry; zip_close writes the archive without it, so its result is
  // asserted before the reader opens the file.
  zip_delete(z, static_cast<zip_uint64_t>(idx));
  ASSERT_EQ(zip_close(z), 0);
  SheetReadResult r = read_first_sheet(path);
  EXPECT_FALSE(r.ok);
  // The message must name the worksheet, so a dangling reference is reported instead of read as an
  // empty sheet.
  EXPECT_NE(r.error.find("worksheet"), std::string::npos) << r.error;
}

TEST(Spreadsheet, CsvQuotesOnlyWhenNeeded) {
  // Comma, double quote and carriage return each force quoting, with inner quotes doubled; empty
  // and plain fields stay bare.
  SheetRows rows = {{"a", "b,c", "d\"e"}, {"", "x\ry", "plain"}};
  EXPECT_EQ(rows_to_csv(rows), "a,\"b,c\",\"d\"\"e\"\n,\"x\ry\",plain\n");
}

// Every shared-string cell of the real sample invoice lands, unchanged, at its own row and column.
TEST(Spreadsheet, SampleInvoiceXlsxReadsWithoutLoss) {
  std::string path = shared_data_path("invoices/sample_invoice.xlsx");
  if (path.empty()) GTEST_SKIP() << "shared data absent";
  SheetReadResult r = read_first_sheet(path);
  ASSERT_TRUE(r.ok) << r.error;

  // Independent reading of the raw parts with regular expressions.
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, nullptr);
  ASSERT_NE(z, nullptr);
  // Reads a whole entry in 8 KB chunks; zip_fread returns 0 at the end and -1 on error, and either
  // one stops the loop.
  auto read_entry = [&](const char* name) {
    zip_file_t* f = zip_fopen(z, name, 0);
    std::string out;
    char buf[8192];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0)
      out.append(buf, static_cast<size_t>(n));
    zip_fclose(f);
    return QString::fromStdString(out);
  };
  QString sheet = read_entry("xl/worksheets/sheet1.xml");
  QString sst = read_entry("xl/sharedStrings.xml");
  zip_discard(z);

  std::vector<QString> strings;
  QRegularExpression si("<si>(.*?)</si>"), t("<t(?: [^>]*)?>(.*?)</t>");
  for (auto it = si.globalMatch(sst); it.hasNext();) {
    QString inner = it.next().captured(1), text;
    // Phonetic runs are stripped so each string is only the concatenation of its displayed <t>
    // runs.
    inner.remove(QRegularExpression("<rPh.*?</rPh>"));
    for (auto jt = t.globalMatch(inner); jt.hasNext();)
      text += jt.next().captured(1);
    text.replace("&amp;", "&").replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", "\"").replace("&apos;", "'");
    strings.push_back(text);
  }
  ASSERT_EQ(strings.size(), 46u);

  // Rows that hold any value, in order, as the reader keeps them.
  std::map<int, std::map<int, QString>> expected;
  // Only cells holding a <v> element match, optionally after a formula, so the map holds just the
  // cells with a stored value.
  QRegularExpression cell("<c r=\"([A-Z]+)(\\d+)\"([^>]*)>(?:<f>[^<]*</f>)?<v>([^<]*)</v>");
  int checked = 0;
  for (auto it = cell.globalMatch(sheet); it.hasNext();) {
    auto m = it.next();
    int col = 0;
    // Letters are read in base 26 with A=1: "AB" gives 1*26 + 2 = 28, stored as 0-based column 27.
    for (QChar ch : m.captured(1))
      col = col * 26 + (ch.unicode() - 'A' + 1);
    QString v = m.captured(4);
    bool shared = m.captured(3).contains(" t=\"s\"");
    // Because the std::map is keyed by sheet row number, it walks rows in sheet order, pairing
    // them one for one with the reader's rows.
    expected[m.captured(2).toInt()][col - 1] = shared ? strings[v.toInt()] : v;
  }
  ASSERT_EQ(expected.size(), r.rows.size());
  size_t row_index = 0;
  for (const auto& [row, cells] : expected) {
    for (const auto& [col, text] : cells) {
      ASSERT_LT(static_cast<size_t>(col), r.rows[row_index].size());
      const std::string got = r.rows[row_index][col];
      // A numeric value the reader changed passes only if the result holds / or -, as a rendered
      // date does.
      if (text.contains(QRegularExpression("^-?[0-9.E-]+$")) && !got.empty() && got != text.toStdString()) {
        // A number shown through a date style; the serial is not lost, it is rendered.
        EXPECT_NE(got.find_first_of("/-"), std::string::npos) << "row " << row << " col " << col;
      } else {
        EXPECT_EQ(got, text.toStdString()) << "row " << row << " col " << col;
      }
      ++checked;
    }
    ++row_index;
  }
  EXPECT_GT(checked, 40);
  std::string csv = rows_to_csv(r.rows);
  EXPECT_NE(csv.find("CABS/INV/15-16/MV/001"), std::string::npos);
  EXPECT_NE(csv.find("Creative Assumptions Brand Solutions"), std::string::npos);
}

// The .xls starts with an empty placeholder sheet; the invoice is on the second one, and its line
// and grand totals are formulas whose stored results must come through.
TEST(Spreadsheet, DelsealXlsReadsTheInvoiceSheetWithFormulaResults) {
  std::string path = shared_data_path("invoices/DELSEAL_INV-017.xls");
  if (path.empty()) GTEST_SKIP() << "shared data absent";
  SheetReadResult r = read_first_sheet(path);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_FALSE(r.rows.empty());
  EXPECT_EQ(r.rows[0].size(), 16u);
  std::string csv = rows_to_csv(r.rows);
  for (const char* line : {
           "S.No.,Description of Item,,,Qty,Units,Price / unit,Total Price - INR,,,,,,,,\n",
           "1,LB40,,,3,Nos,600,1800,,,,,,,,\n",
           "2,LB30,,,44,Nos,475,20900,,,,,,,,\n",
           "5,Compression wedge- SS 316,,,2,Nos,4900,9800,,,,,,,,\n",
           "6,Lub,,,2,Nos,180,360,,,,,,,,\n",
           ",,,,Sub Total,,,56880,,, ,,,,,\n",
           " ,, ,,,GRAND TOTAL,,59517.6,,,,,,,,\n",
           "Pioneer Data & Controls System,,,,\"Division - I , GURGAON\",,INV/15 - 16 / 017,,,,,,,,,\n",
       })
    EXPECT_NE(csv.find(line), std::string::npos) << line;
  // Quantity x price of every line adds up to the stored subtotal before duty.
  double sum = 0;
  for (const auto& row : r.rows)
    if (!row[0].empty() && std::isdigit(static_cast<unsigned char>(row[0][0])) && row[0].size() == 1) {
      // Exact double equality holds because these values are whole numbers, e.g. 3 * 600 = 1800.
      EXPECT_EQ(std::stod(row[4]) * std::stod(row[6]), std::stod(row[7])) << row[1];
      sum += std::stod(row[7]);
    }
  EXPECT_EQ(sum, 50560.0);
  // Position 0 shows that the empty placeholder sheet added nothing before the invoice's first
  // row.
  EXPECT_EQ(csv.find("DELSEAL INDIA PRIVATE LIMITED"), 0u);
}

TEST(Spreadsheet, AnEmptyFirstWorksheetIsPassedOver) {
  QTemporaryDir dir;
  std::string path = dir.filePath("placeholder.xlsx").toStdString();
  lxw_workbook* wb = workbook_new(path.c_str());
  workbook_add_worksheet(wb, "Cover");
  lxw_worksheet* lines = workbook_add_worksheet(wb, "Lines");
  worksheet_write_string(lines, 2, 1, "Item", nullptr);
  worksheet_write_number(lines, 3, 1, 7, nullptr);
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
  SheetReadResult r = read_first_sheet(path);
  ASSERT_TRUE(r.ok) << r.error;
  // Rows 0 and 1 of Lines are empty and dropped, while the empty column A stays as a leading empty
  // field.
  EXPECT_EQ(rows_to_csv(r.rows), ",Item\n,7\n");
}
