// The offline invoice reader: number and date formats, laid-out text and spreadsheet CSV, the
// public sample invoices (PDF, image) against their expected values, and the catalog-backed
// subheadings, keywords and exclusion opinion.
#include <gtest/gtest.h>

#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <fstream>
#include <set>

#include "backend_catalog.h"
#include "invoice_text.h"
#include "offline_extraction.h"
#include "shared_catalog_test.h"
#include "test_support.h"

using namespace offline_extraction;
using nlohmann::json;
using nlohmann::ordered_json;

// Comma and dot each serve as a thousands or a decimal separator: three digits after a single
// separator mean thousands ("1,234" gives 1234), otherwise decimals ("4,5" gives 4.5, "399,00"
// gives 399), and a repeated separator ("1.234.567") is always thousands; currency signs and a
// trailing unit are ignored and a minus sign is kept.
TEST(OfflineExtraction, AmountFormats) {
  const std::pair<const char*, double> cases[] = {
      {"1,234.56", 1234.56},       {"1.234,56", 1234.56}, {"399,00", 399.0},    {"$ 42.00", 42.0},
      {"\xE2\x82\xAC 4,24", 4.24}, {"-9,32", -9.32},      {"12000.0", 12000.0}, {"1,234", 1234.0},
      {"1.234.567", 1234567.0},    {"15.00 kg", 15.0},    {"4,5", 4.5}};
  for (auto [text, value] : cases) {
    auto v = parse_amount(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_DOUBLE_EQ(*v, value) << text;
  }
  // Text without digits and the empty string give no value instead of 0.
  EXPECT_FALSE(parse_amount("n/a").has_value());
  EXPECT_FALSE(parse_amount("").has_value());
}

// Results are ISO yyyy-mm-dd; the separator decides ambiguous order, so "04/05/2023" is read month
// first (April 5) but "04.05.2023" day first (May 4), a first number above 12 forces day first,
// and a two-digit year "24" becomes 2024.
TEST(OfflineExtraction, DateFormats) {
  const std::pair<const char*, const char*> cases[] = {
      {"03/20/2023", "2023-03-20"},      {"20-10-2015", "2015-10-20"}, {"19 april 2014", "2014-04-19"},
      {"April 19, 2014", "2014-04-19"},  {"2026-07-06", "2026-07-06"}, {"19-Oct-2015", "2015-10-19"},
      {"Dated: 5 Jan 24", "2024-01-05"}, {"04/05/2023", "2023-04-05"}, {"04.05.2023", "2023-05-04"}};
  for (auto [text, iso] : cases) {
    auto d = parse_date(text);
    ASSERT_TRUE(d.has_value()) << text;
    EXPECT_EQ(*d, iso) << text;
  }
  // An invoice number made of slash groups, month 13, text without a date and a bare year must all
  // be refused; value_or shows any wrongly parsed date in the failure message.
  for (const char* bad : {"INV/2023/03/0008", "13/13/2023", "no date", "2023"})
    EXPECT_FALSE(parse_date(bad)) << bad << " -> " << parse_date(bad).value_or("");
}

// Laid-out text as the PDF reader writes it: cells separated by tabs.
TEST(OfflineExtraction, LaidOutInvoiceWithArithmeticCheck) {
  const std::string text =
      "Acme Export Co., Ltd.\n"
      "Invoice No:\tAE-2024-118\n"
      "Invoice Date:\t14 March 2024\n"
      "Description\tQty\tUnit Price\tAmount\n"
      "Stainless steel hex bolts M8\t1,000\t0.12\t120.00\n"
      "zinc plated\n"
      "Office swivel chair\t4\t85.50\t342.00\n"
      "Subtotal\t462.00\n"
      "Cotton T-shirts\t10\t5.00\t10%\t45.00\n"
      "Total\tUSD 507.00\n"
      "Thank you\t1\t2\t3\n";
  // An empty Context has no matcher and no exclusion set, so only the reading of the text itself
  // is exercised here.
  ordered_json inv = extract_from_text(text, Context{});
  EXPECT_EQ(inv["invoice_number"], "AE-2024-118");
  EXPECT_EQ(inv["vendor"], "Acme Export Co., Ltd.");
  EXPECT_EQ(inv["invoice_date"], "2024-03-14");
  EXPECT_DOUBLE_EQ(inv["total_amount"].get<double>(), 507.0);
  // Three items only: the Subtotal and Total rows carry too few cells, and the "Thank you" row
  // fails the arithmetic check because 1 times 2 is not 3, while 1000 x 0.12 = 120 and 4 x 85.50 =
  // 342 pass.
  ASSERT_EQ(inv["items"].size(), 3u);
  const auto& bolts = inv["items"][0];
  // The "zinc plated" line has no numeric cells, so it is joined with a space onto the previous
  // item's description.
  EXPECT_EQ(bolts["description"], "Stainless steel hex bolts M8 zinc plated");
  // The thousands comma in "1,000" must not make this 1.
  EXPECT_DOUBLE_EQ(bolts["qty"].get<double>(), 1000);
  EXPECT_DOUBLE_EQ(bolts["unit_price"].get<double>(), 0.12);
  EXPECT_DOUBLE_EQ(bolts["amount"].get<double>(), 120);
  EXPECT_DOUBLE_EQ(inv["items"][1]["unit_price"].get<double>(), 85.5);
  // 10 x 5.00 less 10 % = 45.00: the discount is recognised, not taken for the quantity.
  EXPECT_DOUBLE_EQ(inv["items"][2]["qty"].get<double>(), 10);
  EXPECT_DOUBLE_EQ(inv["items"][2]["unit_price"].get<double>(), 5);
  // Every item has the instruction's keys, in its order.
  std::vector<std::string> keys;
  // ordered_json keeps insertion order, so collecting the keys checks the order in which the
  // reader writes item fields.
  for (auto it = bolts.begin(); it != bolts.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"description", "qty", "unit_price", "amount", "predicted_subheadings",
                                            "search_keywords", "exclusion_eligible", "exclusion_confidence",
                                            "exclusion_reasoning", "exclusion_estimated_savings_pct"}));
}

// With no table, header fields fall back to the empty string and 0 rather than being absent.
TEST(OfflineExtraction, NoTableGivesHeaderAndNoItems) {
  ordered_json inv = extract_from_text("Some letter\nDear customer,\nthank you.\n", Context{});
  EXPECT_TRUE(inv["items"].empty());
  EXPECT_EQ(inv["invoice_number"], "");
  EXPECT_DOUBLE_EQ(inv["total_amount"].get<double>(), 0.0);
}

// The two demo spreadsheets, as the program's spreadsheet reader writes them.
TEST(OfflineExtraction, DemoSpreadsheets) {
  // Columns are found by header name; a single-amount row gets qty 1 and unit_price equal to the
  // amount, and the origin column is carried into the item.
  ordered_json a = extract_from_csv(
      "InvoiceNo,Date,Vendor,Origin,Description,Amount\n"
      "DEMO-9401,2026-07-06,OfficePro Mfg,South Korea,Ergonomic Office Swivel Chair,4500.0\n",
      Context{});
  EXPECT_EQ(a["invoice_number"], "DEMO-9401");
  EXPECT_EQ(a["invoice_date"], "2026-07-06");
  EXPECT_EQ(a["vendor"], "OfficePro Mfg");
  EXPECT_DOUBLE_EQ(a["total_amount"].get<double>(), 4500.0);
  ASSERT_EQ(a["items"].size(), 1u);
  EXPECT_EQ(a["items"][0]["description"], "Ergonomic Office Swivel Chair");
  EXPECT_EQ(a["items"][0]["origin"], "South Korea");
  EXPECT_DOUBLE_EQ(a["items"][0]["qty"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(a["items"][0]["unit_price"].get<double>(), 4500.0);

  // Differently spelt headers ("INV_#", "Desc", "Total_USD") must still map to number, description
  // and total, and with no date column the date stays empty.
  ordered_json b = extract_from_csv(
      "INV_#,Desc,Total_USD\nDEMO-7304,Industrial Steel Pipes (27.6 MPa),12000.0\n,Misc,\n", Context{});
  EXPECT_EQ(b["invoice_number"], "DEMO-7304");
  EXPECT_EQ(b["invoice_date"], "");
  EXPECT_DOUBLE_EQ(b["total_amount"].get<double>(), 12000.0);
  ASSERT_EQ(b["items"].size(), 1u) << b.dump();  // "Misc" carries no value
  EXPECT_EQ(b["items"][0]["description"], "Industrial Steel Pipes (27.6 MPa)");
  EXPECT_DOUBLE_EQ(b["items"][0]["amount"].get<double>(), 12000.0);
}

TEST(OfflineExtraction, SpreadsheetWithTitleRowsAndQuantities) {
  // Title rows come before the real header: the first gives the vendor, the second the invoice
  // number and a date cell, and the header is only found on the third row.
  ordered_json inv = extract_from_csv(
      "DELTA SEALS PVT LTD,,,,\n"
      "Invoice No: 017,,,,Date: 12/04/2016\n"
      "S.No.,Description of Item,Qty,Price/unit,Total Price\n"
      "1,\"Rubber gasket, 40 mm\",200,1.5,300\n"
      "2,Oil seal,50,2,100\n"
      ",,,Total,400\n",
      Context{});
  EXPECT_EQ(inv["invoice_number"], "017");
  EXPECT_EQ(inv["vendor"], "DELTA SEALS PVT LTD");
  // The ",,,Total,400" row sets total_amount instead of becoming a third item; 200 x 1.5 = 300 and
  // 50 x 2 = 100 both pass the arithmetic check.
  ASSERT_EQ(inv["items"].size(), 2u) << inv.dump();
  // The quoted field keeps its embedded comma rather than being split into two cells.
  EXPECT_EQ(inv["items"][0]["description"], "Rubber gasket, 40 mm");
  EXPECT_DOUBLE_EQ(inv["items"][0]["qty"].get<double>(), 200);
  EXPECT_DOUBLE_EQ(inv["items"][0]["unit_price"].get<double>(), 1.5);
  EXPECT_DOUBLE_EQ(inv["total_amount"].get<double>(), 400);
}

// pdf_text checks the leading bytes first and gives a fixed message for non-PDF data; a PDF header
// without a readable structure only needs some nonempty error, and image_text fails on bytes that
// decode as no image.
TEST(InvoiceText, RejectsWhatIsNotAPdf) {
  auto r = invoice_text::pdf_text("PK\x03\x04 this is a zip file");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Document is not a PDF file");
  auto broken = invoice_text::pdf_text("%PDF-1.7\n1 0 obj << /Type /Catalog >>\ngarbage without trailer");
  EXPECT_FALSE(broken.ok);
  EXPECT_FALSE(broken.error.empty());
  auto img = invoice_text::image_text("not an image at all");
  EXPECT_FALSE(img.ok);
}

// Words are given out of order and "Chair" sits one unit lower than "Office", yet both land on one
// line; the small gap between "Office" and "Chair" becomes a space and the wide gaps before "Unit"
// and "70.00" become tabs.
TEST(InvoiceText, LayoutSplitsCellsAtWideGaps) {
  std::vector<invoice_text::Word> words = {{100, 10, 130, 20, "Unit"}, {0, 10, 40, 20, "Office"},
                                           {43, 11, 70, 21, "Chair"},  {200, 10, 230, 20, "70.00"},
                                           {0, 40, 30, 50, "Total"},   {200, 41, 230, 51, "70.00"}};
  EXPECT_EQ(invoice_text::layout_words(words), "Office Chair\tUnit\t70.00\nTotal\t70.00\n");
}

namespace {

// Each reference file holds a JSON array, and only its first element is compared.
json expected_json(const std::string& name) {
  std::ifstream f(shared_data_path("invoices/" + name));
  return json::parse(f)[0];
}

// The reader is chosen by sniffing the bytes, not by file extension; a failed read is a non-fatal
// expectation, so extraction still runs on whatever text came back.
ordered_json read_sample(const std::string& file, const Context& ctx) {
  std::string bytes = read_file_bytes(shared_data_path("invoices/" + file));
  auto t = invoice_text::looks_like_pdf(bytes) ? invoice_text::pdf_text(bytes) : invoice_text::image_text(bytes);
  EXPECT_TRUE(t.ok) << t.error;
  return extract_from_text(t.text(), ctx);
}

// Only one leading '#' is removed, so "#123" and "123" compare equal on both sides.
std::string strip_hash(std::string s) {
  if (!s.empty() && s[0] == '#') s.erase(0, 1);
  return s;
}

}  // namespace

// The public samples: header fields and every goods line against invoice2data's expected output.
TEST(OfflineExtraction, SampleInvoicesMatchExpectedValues) {
  // GTEST_SKIP returns from the whole test, so missing shared data skips every remaining sample,
  // not just this one.
  for (const char* base : {"AzureInterior", "coolblue1", "FlipkartInvoice"}) {
    if (shared_data_path(std::string("invoices/") + base + ".pdf").empty()) GTEST_SKIP() << "shared data absent";
    SCOPED_TRACE(base);
    json exp = expected_json(std::string(base) + ".json");
    ordered_json inv = read_sample(std::string(base) + ".pdf", Context{});
    EXPECT_EQ(strip_hash(inv["invoice_number"]), strip_hash(exp["invoice_number"]));
    EXPECT_EQ(inv["invoice_date"], exp["date"]);
    EXPECT_NEAR(inv["total_amount"].get<double>(), exp["amount"].get<double>(), 0.005);
    // Samples without a "lines" list are checked on header fields only; the vendor is compared
    // only when lines exist.
    if (!exp.contains("lines")) continue;
    EXPECT_EQ(inv["vendor"].get<std::string>(), exp["issuer"].get<std::string>());
    // Amounts are compared as multisets of whole cents (for example 319.0 gives 31900), so item
    // order does not matter, duplicates must match in number, and float error under half a cent is
    // ignored.
    std::multiset<long> want, got;
    for (const auto& l : exp["lines"])
      if (l.contains("price_subtotal")) want.insert(std::lround(l["price_subtotal"].get<double>() * 100));
    for (const auto& it : inv["items"])
      got.insert(std::lround(it["amount"].get<double>() * 100));
    EXPECT_EQ(got, want);
    // Quantities and unit prices where the sample prints them.
    for (const auto& l : exp["lines"]) {
      if (!l.contains("price_unit")) continue;
      bool found = false;
      // Items are paired with expected lines by amount within half a cent; every item with that
      // amount must agree on qty and unit price, and at least one must exist.
      for (const auto& it : inv["items"])
        if (std::fabs(it["amount"].get<double>() - l["price_subtotal"].get<double>()) < 0.005) {
          EXPECT_DOUBLE_EQ(it["qty"].get<double>(), l["qty"].get<double>()) << l.dump();
          EXPECT_DOUBLE_EQ(it["unit_price"].get<double>(), l["price_unit"].get<double>()) << l.dump();
          found = true;
        }
      EXPECT_TRUE(found) << l.dump();
    }
  }
}

// The image goes through OCR instead of the PDF text layer; the total is checked against a fixed
// 319.0 rather than the reference file.
TEST(OfflineExtraction, ImageInvoiceThroughOcr) {
  std::string png = shared_data_path("invoices/FlipkartInvoice.png");
  if (png.empty()) GTEST_SKIP() << "shared data absent";
  ordered_json inv = read_sample("FlipkartInvoice.png", Context{});
  json exp = expected_json("FlipkartInvoice.json");
  EXPECT_EQ(strip_hash(inv["invoice_number"]), strip_hash(exp["invoice_number"]));
  EXPECT_EQ(inv["invoice_date"], exp["date"]);
  EXPECT_NEAR(inv["total_amount"].get<double>(), 319.0, 0.005);
  ASSERT_EQ(inv["items"].size(), 1u);
  EXPECT_NE(inv["items"][0]["description"].get<std::string>().find("SanDisk"), std::string::npos);
  EXPECT_DOUBLE_EQ(inv["items"][0]["amount"].get<double>(), 319.0);
}

// The fixture supplies the shared catalog matcher_ used by classify_item.
class CatalogBacked : public SharedCatalogTest {};

// rfind(prefix, 0) == 0 is a starts-with test, so a prefix may be a whole heading ("9401") or only
// a chapter ("73"); every subheading must be six characters, with one to three keywords.
TEST_F(CatalogBacked, SubheadingsAndKeywordsOfCommonGoods) {
  const std::pair<const char*, const char*> cases[] = {{"Office Chair", "9401"},
                                                       {"Olive Oil", "1509"},
                                                       {"Beeswax XL Acme beeswax", "1521"},
                                                       {"Industrial Steel Pipes", "73"},
                                                       {"Nintendo 3DS XL", "9504"},
                                                       {"SanDisk Ultra 16 GB MicroSDHC memory card", "8523"}};
  for (auto [desc, prefix] : cases) {
    ordered_json item{{"description", desc}};
    classify_item(item, Context{matcher_, nullptr});
    ASSERT_FALSE(item["predicted_subheadings"].empty()) << desc;
    EXPECT_LE(item["predicted_subheadings"].size(), 3u);
    EXPECT_EQ(item["predicted_subheadings"][0].get<std::string>().rfind(prefix, 0), 0u)
        << desc << " -> " << item["predicted_subheadings"].dump();
    for (const auto& s : item["predicted_subheadings"])
      EXPECT_EQ(s.get<std::string>().size(), 6u);
    EXPECT_GE(item["search_keywords"].size(), 1u) << desc;
    EXPECT_LE(item["search_keywords"].size(), 3u) << desc;
  }
}

TEST_F(CatalogBacked, ExclusionOpinionFollowsTheDataset) {
  // The dataset lists the lines the matcher puts first for an office chair: the opinion is positive
  // and names heading and expiry; expired or inactive entries do not count.
  auto best = matcher_->nearest("Office Chair", 1);
  // The dataset entry is built from the matcher's own first line, so the exclusion matches
  // whatever code the catalog ranks first for this text.
  ASSERT_EQ(best.size(), 1u);
  std::string code = matcher_->line(best[0].first).code;
  json dataset = json::array();
  // The first array element is a metadata object, not an exclusion entry.
  dataset.push_back({{"_metadata", {{"source", "test"}}}});
  dataset.push_back({{"hts_code", code},
                     {"hts_code_normalized", code},
                     {"ch99_heading", "9903.88.69"},
                     {"product_description", "Chairs of a kind used in offices"},
                     {"list_number", 4},
                     {"expires_at", "2026-11-09"},
                     {"status", "active"}});
  // The second argument is the as-of date; here it precedes the expiry and the entry is active, so
  // it stays in the set.
  ExclusionSet active = ExclusionSet::from_json(dataset, "2026-01-01");
  ordered_json item{{"description", "Office Chair"}};
  classify_item(item, Context{matcher_, &active});
  EXPECT_TRUE(item["exclusion_eligible"].get<bool>());
  EXPECT_GT(item["exclusion_confidence"].get<int>(), 0);
  EXPECT_DOUBLE_EQ(item["exclusion_estimated_savings_pct"].get<double>(), 7.5);
  EXPECT_NE(item["exclusion_reasoning"].get<std::string>().find("9903.88.69"), std::string::npos);
  EXPECT_NE(item["exclusion_reasoning"].get<std::string>().find("2026-11-09"), std::string::npos);

  // An as-of date one day past the expiry drops the only entry, so the same item gets no opinion
  // and zero savings.
  ExclusionSet expired = ExclusionSet::from_json(dataset, "2026-11-10");
  EXPECT_EQ(expired.size(), 0u);
  ordered_json other{{"description", "Office Chair"}};
  classify_item(other, Context{matcher_, &expired});
  EXPECT_FALSE(other["exclusion_eligible"].get<bool>());
  EXPECT_DOUBLE_EQ(other["exclusion_estimated_savings_pct"].get<double>(), 0.0);
}

// A scanned PDF (an image, no text layer) is rendered and read with OCR.
TEST(InvoiceText, ScannedPdfPageGoesThroughOcr) {
  std::string png = shared_data_path("invoices/FlipkartInvoice.png");
  if (png.empty()) GTEST_SKIP() << "shared data absent";
  TempProfile profile;
  std::string pdf_path = profile.root() + "/scan.pdf";
  {
    // The PNG is drawn onto a single PDF page so the PDF has only an image and no text layer.
    QImage image(QString::fromStdString(png));
    ASSERT_FALSE(image.isNull());
    QPdfWriter writer(QString::fromStdString(pdf_path));
    writer.setResolution(150);
    // The page size in millimetres is pixels / 150 x 25.4, matching the 150 dpi resolution, and
    // zero margins let the image fill the page exactly.
    writer.setPageSize(
        QPageSize(QSizeF(image.width() / 150.0 * 25.4, image.height() / 150.0 * 25.4), QPageSize::Millimeter));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    // The enclosing block ends before the file is read, because the PDF is only finished once the
    // painter and writer are destroyed.
    QPainter painter(&writer);
    painter.drawImage(QRect(0, 0, image.width(), image.height()), image);
  }
  auto r = invoice_text::pdf_text(read_file_bytes(pdf_path));
  ASSERT_TRUE(r.ok) << r.error;
  // One OCR page shows the reader found no text layer and fell back to rendering and OCR.
  EXPECT_EQ(r.ocr_pages, 1);
  ordered_json inv = extract_from_text(r.text(), Context{});
  // On failure the OCR text is printed so misread characters can be seen.
  EXPECT_EQ(strip_hash(inv["invoice_number"]), "BLR_WFLD20151000982590") << r.text();
  EXPECT_NEAR(inv["total_amount"].get<double>(), 319.0, 0.005);
}
