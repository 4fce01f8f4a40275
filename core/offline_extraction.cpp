/*
 * Turns an invoice, given as tab-separated text or as CSV, into an ordered JSON object with
 * invoice number, vendor, date, total, currency and line items, then adds tariff keyword and
 * exclusion fields to each item. Both entry points reduce the input to rows of trimmed cells and
 * call extract_from_rows, which is passed `aligned` true only for CSV, where cells sit under their
 * column headers. Header fields come from a label search (find_labels, then label_values) with
 * fallbacks. Items come from find_header and items_by_columns, using solve_line arithmetic for
 * laid-out text, and classify_item then consults the Context's matcher and ExclusionSet, either of
 * which may be absent. Regexes and word lists are function-local statics built on first use.
 */
#include "offline_extraction.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "offline_embedding.h"
#include "text_util.h"

namespace offline_extraction {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

using text_util::trim;

using text_util::lower;

// At least two ASCII letters are required, so cells like "A1" or "#" never count as names or
// descriptions.
bool has_letters(const std::string& s) {
  int n = 0;
  for (unsigned char c : s)
    if (std::isalpha(c)) ++n;
  return n >= 2;
}

// Blank cells are skipped, so the joined text has single spaces; `from` lets a caller skip leading
// cells.
std::string join_cells(const std::vector<std::string>& cells, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < cells.size(); ++i) {
    if (trim(cells[i]).empty()) continue;
    if (!out.empty()) out += " ";
    out += trim(cells[i]);
  }
  return out;
}

double round2(double v) { return std::round(v * 100.0) / 100.0; }

bool near(double a, double b) { return std::fabs(a - b) <= std::max(0.011, std::fabs(b) * 0.005); }

// Money and quantity tokens of a cell, in order; percentages are left out.
std::vector<double> numbers_in(const std::string& cell) {
  // Group 1 takes a whole grouped number such as "1,234.50" or "-12", which parse_amount then
  // reads; group 2 captures a trailing '%'.
  static const std::regex num_re(R"((-?\d[\d.,]*\d|-?\d)(%?))");
  std::vector<double> out;
  for (auto it = std::sregex_iterator(cell.begin(), cell.end(), num_re); it != std::sregex_iterator(); ++it) {
    // A number followed by '%' is a rate, not an amount, so it is skipped.
    if ((*it)[2].length() > 0) continue;
    if (auto v = parse_amount((*it)[1].str())) out.push_back(*v);
  }
  return out;
}

bool is_numeric_cell(const std::string& cell) {
  std::string t = trim(cell);
  if (t.empty()) return false;
  // "Qty 2" counts as numeric (3 letters), while "Office Chair 2" (11 letters) does not.
  int digits = 0, letters = 0;
  for (unsigned char c : t) {
    if (std::isdigit(c)) ++digits;
    if (std::isalpha(c)) ++letters;
  }
  // Allows currency symbols and short unit words ("1.00 kg", "$ 42.00", "€ 399,00").
  return digits > 0 && letters <= 5;
}

const std::vector<std::string>& month_names() {
  // English, Dutch, German, French, Spanish; index % 12 is the month.
  static const std::vector<std::string> m = {
      "january", "february", "march",      "april",   "may",       "june",      "july",    "august",   "september",
      "october", "november", "december",   "januari", "februari",  "maart",     "april",   "mei",      "juni",
      "juli",    "augustus", "september",  "oktober", "november",  "december",  "januar",  "februar",  "marz",
      "april",   "mai",      "juni",       "juli",    "august",    "september", "oktober", "november", "dezember",
      "janvier", "fevrier",  "mars",       "avril",   "mai",       "juin",      "juillet", "aout",     "septembre",
      "octobre", "novembre", "decembre",   "enero",   "febrero",   "marzo",     "abril",   "mayo",     "junio",
      "julio",   "agosto",   "septiembre", "octubre", "noviembre", "diciembre"};
  return m;
}

// A full month name in any listed language is matched first ("mai" -> 5). After that, only 3- or
// 4-byte words are compared, by their first three letters, against the English names: "Sept" -> 9
// and "dec." -> 12. Anything else gives 0.
int month_of(const std::string& word) {
  std::string w = lower(word);
  if (w.size() < 3) return 0;
  const auto& m = month_names();
  for (size_t i = 0; i < m.size(); ++i)
    if (m[i] == w) return static_cast<int>(i % 12) + 1;
  for (size_t i = 0; i < 12; ++i)
    if (w.size() <= 4 && m[i].compare(0, 3, w.substr(0, 3)) == 0) return static_cast<int>(i) + 1;
  return 0;
}

std::string ymd(int y, int m, int d) {
  // Two-digit years are read as 20xx; a year outside 1980–2100, or a month or day out of range,
  // gives an empty string, which callers treat as no date.
  if (y < 100) y += 2000;
  if (y < 1980 || y > 2100 || m < 1 || m > 12 || d < 1 || d > 31) return {};
  char buf[16];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

// ---- header fields -----------------------------------------------------------------------

struct Label {
  std::string text;
  int priority;  // lower wins
};

// The value that belongs to a label found in cell (r, c): the rest of that cell after the label
// (and a ':'), else the next cells of the row, else the cell below in the next row.
std::vector<std::string> label_values(const std::vector<std::vector<std::string>>& rows, size_t r, size_t c,
                                      size_t label_end, bool aligned = false) {
  std::vector<std::string> out;
  std::string rest = trim(rows[r][c].substr(label_end));
  // Punctuation between a label and its value is stripped: "No.: 123" leaves "123". A '#' directly
  // followed by a non-blank is kept, because it starts the value ("#INV-7").
  while (!rest.empty() && (rest[0] == ':' || rest[0] == '.' || rest[0] == '#' || rest[0] == '-')) {
    if (rest[0] == '#' && rest.size() > 1 && !std::isspace(static_cast<unsigned char>(rest[1]))) break;
    rest = trim(rest.substr(1));
  }
  if (!rest.empty()) out.push_back(rest);
  std::string right = c + 1 < rows[r].size() ? trim(rows[r][c + 1]) : std::string();
  std::string below = r + 1 < rows.size() && c < rows[r + 1].size() ? trim(rows[r + 1][c]) : std::string();
  // In a spreadsheet a label that fills its cell is a column header: its value stands below.
  if (aligned && rest.empty()) std::swap(right, below);
  // The candidates come out in the order rest of cell, right, below (right and below are swapped
  // for aligned header labels); callers take the first that passes their checks.
  if (!right.empty()) out.push_back(right);
  if (!below.empty()) out.push_back(below);
  return out;
}

struct LabelHit {
  size_t row, cell, end;
  int priority;
};

// A label matches when it begins within the first three bytes of the lower-cased, trimmed cell and
// ends at a word boundary. Only the first matching label in list order counts for a cell, so
// longer labels must come before their prefixes ("invoice number" before "invoice"). stable_sort
// keeps document order (row, then cell) among hits of equal priority.
std::vector<LabelHit> find_labels(const std::vector<std::vector<std::string>>& rows, const std::vector<Label>& labels) {
  std::vector<LabelHit> hits;
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t c = 0; c < rows[r].size(); ++c) {
      std::string cell = lower(trim(rows[r][c]));
      for (const auto& l : labels) {
        size_t pos = cell.find(l.text);
        if (pos == std::string::npos || pos > 2) continue;
        size_t end = pos + l.text.size();
        // The label must end at a word boundary.
        if (end < cell.size() && std::isalpha(static_cast<unsigned char>(cell[end]))) continue;
        // rows[r][c] was trimmed for matching; map the end back into the raw cell.
        size_t lead = rows[r][c].find_first_not_of(" \t");
        // The match index comes from the trimmed cell, so the leading blanks of the raw cell are
        // added back before label_values uses it as an offset.
        hits.push_back({r, c, (lead == std::string::npos ? 0 : lead) + end, l.priority});
        break;
      }
    }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const LabelHit& a, const LabelHit& b) { return a.priority < b.priority; });
  return hits;
}

// Hits are tried in priority order, and each value is cut to its first token; a token is accepted
// if it matches id_re (starts alphanumeric, holds a digit, has no blanks) and either has a letter
// or is not a date. "INV/2023/0042" passes, while "12/03/2023" found after a plain "Invoice" label
// inside "Invoice Date" is rejected.
std::string find_invoice_number(const std::vector<std::vector<std::string>>& rows, bool aligned) {
  static const std::vector<Label> labels = {
      {"invoice number", 0}, {"invoice no", 0}, {"invoice #", 0},     {"invoice num", 0},
      {"invoiceno", 0},      {"invoice_no", 0}, {"inv_#", 0},         {"inv #", 0},
      {"inv no", 0},         {"inv. no", 0},    {"factuurnummer", 0}, {"rechnungsnummer", 0},
      {"bill no", 1},        {"invoice", 2},    {"factuur", 3},       {"inv", 4}};
  static const std::regex id_re(R"(^#?\s*([A-Za-z0-9][A-Za-z0-9/_\-.]*[0-9][A-Za-z0-9/_\-.]*)$)");
  for (const auto& h : find_labels(rows, labels)) {
    for (const auto& v : label_values(rows, h.row, h.cell, h.end, aligned)) {
      std::string first = v;
      // The value is the first token of the text (an id has no blanks, "# BLR_..." allowed).
      std::istringstream is(v);
      std::string tok;
      is >> tok;
      // A lone "#" before the id is skipped by reading the next token into `first` and using that.
      if (tok == "#" && (is >> first)) tok = first;
      std::smatch m;
      bool letters = std::any_of(tok.begin(), tok.end(), [](unsigned char c) { return std::isalpha(c); });
      if (std::regex_match(tok, m, id_re) && (letters || !parse_date(tok))) return m[1].str();
    }
  }
  return {};
}

std::string find_date(const std::vector<std::vector<std::string>>& rows, bool aligned) {
  static const std::vector<Label> labels = {
      {"invoice date", 0}, {"factuurdatum", 0}, {"rechnungsdatum", 0}, {"date of invoice", 0}, {"bill date", 1},
      {"dated", 2},        {"date", 2},         {"datum", 2},          {"order date", 5},      {"orderdatum", 5}};
  for (const auto& h : find_labels(rows, labels)) {
    std::string label = lower(trim(rows[h.row][h.cell]));
    // A cell such as "Date due:" matches the "date" label, so any labelled cell that mentions
    // "due" is skipped.
    if (label.find("due") != std::string::npos) continue;
    for (const auto& v : label_values(rows, h.row, h.cell, h.end, aligned))
      if (auto d = parse_date(v)) return *d;
  }
  // Any date on the first rows of the document.
  for (size_t r = 0; r < std::min<size_t>(rows.size(), 25); ++r)
    for (const auto& c : rows[r])
      if (auto d = parse_date(c)) return *d;
  // No date in any labelled value or in the first 25 rows gives an empty string.
  return {};
}

bool has_legal_suffix(const std::string& s) {
  // The search is case-insensitive and may match anywhere in the text, so a company name with a
  // legal form in the middle of a line also counts.
  static const std::regex re(
      R"((\bB\.?V\.?|\bN\.?V\.?|\bLtd\b\.?|\bLimited\b|\bInc\b\.?|\bLLC\b|\bGmbH\b|\bS\.?A\.?\b|\bCo\.,?\s*Ltd|\bCorp\b\.?|\bCorporation\b|\bPvt\b\.?|\bPLC\b|\bAG\b|\bMfg\b\.?|\bManufacturing\b|\bIndustries\b|\bCompany\b))",
      std::regex::icase);
  return std::regex_search(s, re);
}

std::string clean_vendor(std::string v) {
  v = trim(v);
  while (!v.empty() && (v.back() == ',' || v.back() == ':' || v.back() == ';'))
    v = trim(v.substr(0, v.size() - 1));
  return v;
}

// Four strategies are tried in order: a labelled value; a cell in the first 30 rows made only of
// 2–5 words taken from web or e-mail domains; the first cell in the first 30 rows with a
// legal-form suffix and under 80 bytes; and, for laid-out text only, the first plain title-free
// cell among the first 8 rows.
std::string find_vendor(const std::vector<std::vector<std::string>>& rows, bool aligned) {
  static const std::vector<Label> labels = {{"sold by", 0},  {"vendor", 0},  {"seller", 0},       {"supplier", 0},
                                            {"exporter", 1}, {"shipper", 1}, {"manufacturer", 2}, {"from", 3}};
  for (const auto& h : find_labels(rows, labels)) {
    std::string label = lower(trim(rows[h.row][h.cell]));
    // Labels like "Vendor address" carry an address, not a name, so they are skipped.
    if (label.find("address") != std::string::npos) continue;
    for (const auto& v : label_values(rows, h.row, h.cell, h.end, aligned)) {
      std::string c = clean_vendor(v);
      if (has_letters(c) && !parse_date(c)) return c;
    }
  }
  // A company named by the document's web site or e-mail domain ("www.azure-interior.com").
  static const std::regex domain_re(R"((?:www\.|@|://(?!www\.))([A-Za-z0-9\-]+)\.[A-Za-z]{2,})");
  std::set<std::string> domain_words;
  for (const auto& row : rows)
    for (const auto& c : row)
      for (auto it = std::sregex_iterator(c.begin(), c.end(), domain_re); it != std::sregex_iterator(); ++it) {
        std::string d = lower((*it)[1].str());
        // Common mail providers and "example" name no vendor, so their domains are ignored.
        if (d == "example" || d == "gmail" || d == "yahoo" || d == "hotmail" || d == "outlook") continue;
        std::string w;
        // The appended "-" flushes the last word, and digits and hyphens split words:
        // "azure-interior" gives "azure" and "interior".
        for (char ch : d + "-") {
          if (std::isalpha(static_cast<unsigned char>(ch))) {
            w += ch;
          } else if (!w.empty()) {
            domain_words.insert(w);
            w.clear();
          }
        }
      }
  for (size_t r = 0; r < std::min<size_t>(rows.size(), 30) && !domain_words.empty(); ++r)
    for (const auto& c : rows[r]) {
      std::vector<std::string> words;
      std::istringstream is(lower(c));
      std::string w;
      bool all = true;
      while (is >> w) {
        words.push_back(w);
        if (!domain_words.count(w)) all = false;
      }
      // With domain words {azure, interior}, a cell "Azure Interior" is returned; a single-word
      // cell never qualifies.
      if (all && words.size() >= 2 && words.size() <= 5) return clean_vendor(c);
    }
  // A line that names a company by its legal form, near the top.
  for (size_t r = 0; r < std::min<size_t>(rows.size(), 30); ++r)
    for (const auto& c : rows[r])
      if (has_legal_suffix(c) && c.size() < 80) {
        std::string v = c;
        size_t colon = v.find(':');
        // Only the text after the first colon is kept, so "From: Acme Ltd" yields "Acme Ltd".
        if (colon != std::string::npos && colon + 1 < v.size()) v = v.substr(colon + 1);
        return clean_vendor(v);
      }
  // The first name-like line that is not a title (laid-out documents only).
  for (size_t r = 0; !aligned && r < std::min<size_t>(rows.size(), 8); ++r) {
    // Only column 0 is read; text_rows never keeps an empty row, so rows[r][0] exists.
    std::string c = trim(rows[r][0]);
    std::string l = lower(c);
    if (!has_letters(c) || l.find("invoice") != std::string::npos || l.find("factuur") != std::string::npos ||
        l.find("bill") != std::string::npos ||
        std::any_of(c.begin(), c.end(), [](unsigned char ch) { return std::isdigit(ch); }))
      continue;
    return clean_vendor(c);
  }
  return {};
}

std::optional<double> find_total(const std::vector<std::vector<std::string>>& rows) {
  static const std::vector<Label> labels = {
      {"grand total", 0}, {"total amount", 1}, {"invoice total", 1}, {"amount due", 1}, {"total due", 1},
      {"balance due", 2}, {"totaal", 3},       {"gesamtbetrag", 3},  {"total", 4},      {"amount", 6}};
  auto hits = find_labels(rows, labels);
  int best_priority = 1000;
  std::optional<double> best;
  for (const auto& h : hits) {
    // Hits are sorted by priority, so once a label with numbers has been found, only hits of the
    // same priority are still tried, and among those the last in document order wins. A "Grand
    // Total" row with no number does not set best_priority, so a later "Total 118.00" still
    // counts.
    if (h.priority > best_priority) break;
    std::string label = lower(trim(rows[h.row][h.cell]));
    if (label.find("sub") != std::string::npos) continue;
    // The last amount on the label's row (after the label).
    std::vector<double> nums = numbers_in(rows[h.row][h.cell].substr(h.end));
    // The numbers after the label in its own cell are followed by those of every later cell in the
    // row; the last one is taken, so "Total 2 items 118.00" gives 118.
    for (size_t c = h.cell + 1; c < rows[h.row].size(); ++c) {
      auto n = numbers_in(rows[h.row][c]);
      nums.insert(nums.end(), n.begin(), n.end());
    }
    if (nums.empty()) continue;
    best = nums.back();
    best_priority = h.priority;
  }
  return best;
}

// The checks run in a fixed order (EUR, INR, GBP, USD), and the first one found wins even when
// several currencies appear; no match gives an empty string.
std::string detect_currency(const std::string& text) {
  if (text.find("\xE2\x82\xAC") != std::string::npos || text.find("EUR") != std::string::npos) return "EUR";
  if (text.find("\xE2\x82\xB9") != std::string::npos || text.find("INR") != std::string::npos ||
      text.find("Rs.") != std::string::npos || text.find("Rs ") != std::string::npos)
    return "INR";
  if (text.find("\xC2\xA3") != std::string::npos || text.find("GBP") != std::string::npos) return "GBP";
  if (text.find('$') != std::string::npos || text.find("USD") != std::string::npos) return "USD";
  return {};
}

// ---- line items --------------------------------------------------------------------------

enum class Col { None, Desc, Qty, Price, Amount, Origin };

Col header_role(const std::string& cell) {
  std::string h = lower(trim(cell));
  auto has = [&](const char* w) { return h.find(w) != std::string::npos; };
  if (h.empty()) return Col::None;
  // The test order settles mixed headers: "Unit Price" is Price, "Total Price" and "Price incl.
  // VAT" fall through to Amount, and "Item Qty" is Qty before it could be Desc.
  if (has("unit price") || has("price/unit") || has("price per") || has("prijs per") || has("rate") ||
      (has("price") && !has("total") && !has("incl")) || h == "prijs" || has("unit cost"))
    return Col::Price;
  if (has("qty") || has("quantity") || has("qtty") || has("aantal") || h == "pcs" || has("menge")) return Col::Qty;
  if (has("amount") || has("total") || has("line total") || has("bedrag") || has("incl") || has("value") ||
      has("subtotal") || has("betrag"))
    return Col::Amount;
  if (has("description") || has("desc") || has("item") || has("product") || has("article") || has("artikel") ||
      has("title") || has("goods") || has("particular") || has("omschrijving"))
    return Col::Desc;
  if (has("origin") || has("country")) return Col::Origin;
  return Col::None;
}

struct Header {
  size_t row = 0;
  std::vector<Col> roles;
  bool found = false;
};

// The score is the number of distinct Desc, Qty, Price and Amount roles in a row, minus one if
// there is no Desc. A row needs at least 2, and only a strictly higher score replaces the best, so
// the first row with the top score wins. "Description | Qty | Unit Price | Amount" scores 4 and
// ends the search; "Qty | Amount" scores 1 and is no header.
Header find_header(const std::vector<std::vector<std::string>>& rows) {
  Header best;
  int best_score = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    std::vector<Col> roles;
    std::set<Col> kinds;
    for (const auto& c : rows[r]) {
      // Numeric cells never get a role, so a data cell like "Total 100" (five letters and a digit)
      // cannot make its row a header.
      Col k = is_numeric_cell(c) ? Col::None : header_role(c);
      roles.push_back(k);
      if (k != Col::None && k != Col::Origin) kinds.insert(k);
    }
    int score = static_cast<int>(kinds.size());
    if (!kinds.count(Col::Desc)) score -= 1;
    if (score >= 2 && score > best_score) {
      best_score = score;
      best = Header{r, roles, true};
      if (score >= 4) break;
    }
  }
  return best;
}

// The labels are matched as prefixes of the text; "tax " ends with a blank so that words merely
// starting with "tax" do not match, and a bare "tax" is caught by the last line.
bool is_total_row(const std::string& first) {
  std::string l = lower(trim(first));
  for (const char* w : {"total", "grand total", "totaal", "exclusief", "tax ", "btw", "vat", "amount due", "balance",
                        "summe", "gesamt", "net amount", "amount in words"})
    if (l.rfind(w, 0) == 0) return true;
  return l == "tax";
}

bool is_subtotal_row(const std::string& first) {
  std::string l = lower(trim(first));
  return l.rfind("subtotal", 0) == 0 || l.rfind("sub total", 0) == 0 || l.rfind("subtotaal", 0) == 0;
}

// Product codes of 1 to 40 characters inside brackets or stars are removed from the start of the
// description, together with the blanks after them.
std::string clean_description(std::string d) {
  d = trim(d);
  // A leading product code in brackets or stars: "[FURN_7777] Office Chair", "*987123* Olive Oil".
  static const std::regex code_re(R"(^(\[[^\]]{1,40}\]|\*[^*]{1,40}\*)\s*)");
  d = std::regex_replace(d, code_re, "");
  return trim(d);
}

// `checked` records whether qty and price were confirmed by the arithmetic (or derived from a
// single quantity) rather than guessed.
struct Arith {
  double qty = 0, price = 0, amount = 0;
  bool checked = false;
};

// Chooses quantity and unit price among the numbers before the line amount so that they agree
// with it: qty x price = amount, allowing a discount percentage or a tax amount on the line.
Arith solve_line(const std::vector<double>& nums, const std::vector<double>& percents) {
  Arith a;
  if (nums.empty()) return a;
  // The last number is the line amount; every ordered pair of distinct earlier numbers is tried as
  // (qty, price). For {2, 49.5, 99}, the pair (2, 49.5) matches directly with rank 0, and (49.5,
  // 2) also matches but ranks 2, so qty 2 and price 49.5 win.
  a.amount = nums.back();
  size_t n = nums.size() - 1;
  int best_rank = 1000;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      if (i == j) continue;
      double q = nums[i], p = nums[j];
      if (q <= 0) continue;
      bool direct = near(q * p, a.amount);
      bool ok = direct;
      if (!ok)
        for (double pc : percents)
          if (near(q * p * (1 - pc / 100.0), a.amount)) ok = true;
      // A third number may be a tax added to qty x price, or a discount percentage below 100
      // written without '%'. For {3, 10, 10, 27}, 3 x 10 x 0.9 = 27 is accepted with rank 2.
      if (!ok)
        for (size_t k = 0; k < n; ++k) {
          if (k == i || k == j) continue;
          if (near(q * p + nums[k], a.amount)) ok = true;
          if (nums[k] > 0 && nums[k] < 100 && near(q * p * (1 - nums[k] / 100.0), a.amount)) ok = true;
        }
      if (ok) {
        // Prefer a non-zero price, a plain qty x price match, a quantity written before the price
        // and a whole quantity; the first of equals wins.
        int rank =
            (p > 0 ? 0 : 10) + (direct ? 0 : 2) + (i < j ? 0 : 1) + (std::fabs(q - std::round(q)) < 1e-9 ? 0 : 1);
        // Because the comparison is strict, the first pair found keeps its place among pairs of
        // equal rank.
        if (!a.checked || rank < best_rank) {
          a.qty = q;
          a.price = p;
          a.checked = true;
          best_rank = rank;
        }
      }
    }
  // If no pair agrees, two or more leading numbers are taken as they stand, unchecked. A single
  // one is the quantity, with the price derived from it ({4, 100} gives qty 4 at 25). With no
  // leading number the line is one unit at the amount.
  if (!a.checked) {
    if (n >= 2) {
      a.qty = nums[0];
      a.price = nums[1];
    } else if (n == 1) {
      a.qty = nums[0];
      a.price = a.qty != 0 ? round2(a.amount / a.qty) : a.amount;
      a.checked = a.qty > 0;
    } else {
      a.qty = 1;
      a.price = a.amount;
    }
  }
  return a;
}

std::vector<double> percents_in(const std::vector<std::string>& cells) {
  // The number before a '%' may use a decimal comma: "7,5 %" becomes 7.5 through parse_amount.
  static const std::regex pc_re(R"((\d+(?:[.,]\d+)?)\s*%)");
  std::vector<double> out;
  for (const auto& c : cells)
    for (auto it = std::sregex_iterator(c.begin(), c.end(), pc_re); it != std::sregex_iterator(); ++it)
      if (auto v = parse_amount((*it)[1].str())) out.push_back(*v);
  return out;
}

// ordered_json keeps this key order in the output; callers may add "origin" and the classification
// fields after it.
ordered_json make_item(const std::string& desc, double qty, double price, double amount) {
  ordered_json item;
  item["description"] = desc;
  item["qty"] = qty;
  item["unit_price"] = price;
  item["amount"] = amount;
  return item;
}

// Items of a table with a recognised header. With `aligned` rows (a spreadsheet) every cell sits
// under its header cell and the header's roles decide; in laid-out text the cells of a row do not
// line up with the header's, so the leading text cells are the description and the numbers after
// them are sorted out by the arithmetic.
std::vector<ordered_json> items_by_columns(const std::vector<std::vector<std::string>>& rows, const Header& h,
                                           bool aligned) {
  std::vector<ordered_json> items;
  // These track the previous item, so that a text-only row right below it can extend its
  // description; a subtotal row breaks the chain.
  size_t last_index = 0;
  bool have_last = false;
  size_t last_row = 0;
  for (size_t r = h.row + 1; r < rows.size(); ++r) {
    const auto& row = rows[r];
    if (row.empty()) continue;
    // Aligned rows are tested on their joined text, so a total label that follows blank leading
    // cells still ends the table.
    std::string first = aligned ? join_cells(row) : row[0];
    // The first total-like row ends the items, and nothing below it is read.
    if (is_total_row(first)) break;
    if (is_subtotal_row(first)) {
      have_last = false;
      continue;
    }
    std::string desc, origin;
    std::optional<double> qty, price, amount;
    std::vector<double> loose;
    bool numbers_started = false;
    for (size_t c = 0; c < row.size(); ++c) {
      const std::string& cell = row[c];
      if (trim(cell).empty()) continue;
      if (aligned) {
        Col role = c < h.roles.size() ? h.roles[c] : Col::None;
        if (role == Col::Origin) origin = trim(cell);
        if (role == Col::Desc) desc += (desc.empty() ? "" : " ") + trim(cell);
        if (role != Col::Qty && role != Col::Price && role != Col::Amount) continue;
        auto nums = numbers_in(cell);
        if (nums.empty()) continue;
        // Qty and Price take the first number of their cell, and Amount takes the last.
        if (role == Col::Qty) qty = nums.front();
        if (role == Col::Price) price = nums.front();
        if (role == Col::Amount) amount = nums.back();
        continue;
      }
      bool numeric = is_numeric_cell(cell);
      // In laid-out text, the text cells before the first numeric cell form the description (if
      // they hold two letters); text cells after the numbers have started are dropped.
      if (!numeric && !numbers_started) {
        if (has_letters(cell)) desc += (desc.empty() ? "" : " ") + trim(cell);
        continue;
      }
      if (!numeric) continue;
      numbers_started = true;
      auto nums = numbers_in(cell);
      loose.insert(loose.end(), nums.begin(), nums.end());
    }
    desc = clean_description(desc);
    bool any_number = qty || price || amount || !loose.empty();
    if (!any_number) {
      // A short continuation of the previous line's description ("Acme beeswax").
      std::string t = join_cells(row);
      // Words are counted as blanks plus one. A continuation must be laid-out text, sit directly
      // below the previous item or its last continuation, have at most six words and no colon, and
      // not start with "--".
      int words = static_cast<int>(std::count(t.begin(), t.end(), ' ')) + 1;
      if (!aligned && have_last && last_row + 1 == r && has_letters(t) && words <= 6 &&
          t.find(':') == std::string::npos && t.rfind("--", 0) != 0) {
        items[last_index]["description"] = items[last_index]["description"].get<std::string>() + " " + t;
        last_row = r;
      }
      continue;
    }
    // Rows with numbers but no description are dropped.
    if (desc.empty() || !has_letters(desc)) continue;
    double q, p, amt;
    if (aligned) {
      // A missing qty becomes 1 when an amount exists, a missing price becomes amount/qty, and a
      // missing amount becomes qty x price: qty 3 with price 2.5 gives 7.5, and an amount of 30
      // alone gives 1 x 30.
      amt = amount.value_or(0);
      q = qty.value_or(amount ? 1 : 0);
      p = price.value_or(q != 0 ? round2(amt / q) : amt);
      if (!amount && qty && price) amt = round2(*qty * *price);
      // Rows whose Qty, Price and Amount columns hold no number are skipped.
      if (!amount && !qty && !price) continue;
    } else {
      Arith a = solve_line(loose, percents_in(row));
      q = a.qty;
      p = a.price;
      amt = a.amount;
    }
    // A line that is zero in amount, qty and price is dropped.
    if (amt == 0 && q == 0 && p == 0) continue;
    ordered_json item = make_item(desc, q, p, amt);
    if (!origin.empty()) item["origin"] = origin;
    items.push_back(std::move(item));
    last_index = items.size() - 1;
    have_last = true;
    last_row = r;
  }
  return items;
}

// ---- catalog-backed classification ------------------------------------------------------

// At most this many search keywords per line, and at most this many catalog lines ahead of the
// predicted headings that all of them together may reach (the search's keyword pool holds 25).
constexpr size_t kMaxKeywords = 3;
constexpr size_t kMaxKeywordOutsideLines = 15;

// These units, sizes, colours and marketing words are removed from keyword candidates.
const std::set<std::string>& noise_words() {
  static const std::set<std::string> w = {
      "pcs",   "pc",     "piece", "pieces", "units",  "unit",  "set",    "sets",    "kg",     "kgs",     "gb",    "mb",
      "tb",    "class",  "size",  "color",  "colour", "black", "white",  "blue",    "red",    "green",   "zwart", "wit",
      "blauw", "zilver", "xl",    "xxl",    "new",    "model", "type",   "item",    "items",  "incl",    "the",   "and",
      "for",   "with",   "other", "ultra",  "pro",    "plus",  "max",    "mini",    "air",    "wifi",    "inch",  "mm",
      "cm",    "per",    "box",   "pack",   "misc",   "acme",  "luxury", "premium", "deluxe", "decoded", "slim"};
  return w;
}

// Words are runs of ASCII letters, lower-cased, and anything else splits them; words under three
// letters and noise words are dropped: "USB-C cable 2m" gives "usb" and "cable".
std::vector<std::string> surface_words(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : text + " ") {
    unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalpha(c)) {
      cur += static_cast<char>(std::tolower(c));
    } else {
      if (cur.size() >= 3 && !noise_words().count(cur)) out.push_back(cur);
      cur.clear();
    }
  }
  return out;
}

// A suffix is only removed from words longer than the suffix plus one; "batteries" becomes
// "batter", which as a substring keyword still occurs in both "battery" and "batteries".
std::string singular(const std::string& w) {
  auto ends = [&](const char* x) {
    size_t n = strlen(x);
    return w.size() > n + 1 && w.compare(w.size() - n, n, x) == 0;
  };
  if (ends("ies")) return w.substr(0, w.size() - 3);
  if (ends("xes") || ends("ches") || ends("shes") || ends("sses")) return w.substr(0, w.size() - 2);
  if (w.size() > 3 && w.back() == 's' && w[w.size() - 2] != 's') return w.substr(0, w.size() - 1);
  return w;
}

}  // namespace

// ---- public helpers ------------------------------------------------------------------------

std::optional<double> parse_amount(const std::string& text) {
  // Only digits, dots and commas are kept; a '-' counts as a sign only before the first digit, so
  // "- 12,50" gives -12.5, while a hyphen after digits is dropped and "12-34" reads as 1234.
  std::string s;
  bool neg = false;
  for (char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == ',')
      s += c;
    else if (c == '-' && s.empty())
      neg = true;
  }
  while (!s.empty() && (s.back() == '.' || s.back() == ','))
    s.pop_back();
  while (!s.empty() && (s.front() == '.' || s.front() == ','))
    s.erase(0, 1);
  if (s.empty() || !std::any_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  size_t last_dot = s.rfind('.'), last_comma = s.rfind(',');
  std::string norm;
  // When both separators appear, the last one is the decimal point and the other is dropped:
  // "1.234,56" and "1,234.56" both give 1234.56.
  if (last_dot != std::string::npos && last_comma != std::string::npos) {
    char dec = last_dot > last_comma ? '.' : ',';
    for (char c : s)
      if (c == dec)
        norm += '.';
      else if (std::isdigit(static_cast<unsigned char>(c)))
        norm += c;
  } else if (last_comma != std::string::npos) {
    // "399,00" and "4,5" are decimals; "1,234" and "1,234,567" are thousands.
    size_t after = s.size() - last_comma - 1;
    // Thousands require exactly three digits after the last comma and either several commas or at
    // most three digits before the single comma: "1,234" gives 1234, but "12345,678" gives
    // 12345.678.
    bool thousands = after == 3 && std::count(s.begin(), s.end(), ',') >= 1 && s.find(',') != 0 &&
                     (std::count(s.begin(), s.end(), ',') > 1 || last_comma <= 3);
    for (char c : s)
      if (c == ',')
        norm += thousands ? "" : ".";
      else
        norm += c;
  } else if (last_dot != std::string::npos && std::count(s.begin(), s.end(), '.') > 1) {
    // Several dots and no comma are thousands separators ("1.234.567" gives 1234567); a single dot
    // stays a decimal point, so "1.234" reads as 1.234.
    for (char c : s)
      if (c != '.') norm += c;
  } else {
    norm = s;
  }
  // Any failure of stod gives nullopt instead of an exception.
  try {
    double v = std::stod(norm);
    return neg ? -v : v;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> parse_date(const std::string& text) {
  // The four patterns are tried in a fixed order; a match that ymd rejects falls through to the
  // next pattern, and the first valid date wins.
  static const std::regex iso(R"((?:^|[^\d])(\d{4})[-/.](\d{1,2})[-/.](\d{1,2})(?![\d]))");
  static const std::regex numeric(R"((?:^|[^\d/.\-])(\d{1,2})([-/.])(\d{1,2})[-/.](\d{2,4})(?![\d]))");
  static const std::regex day_month(R"((\d{1,2})(?:st|nd|rd|th)?[\s\-./]+([A-Za-z]{3,10})\.?[\s\-./,]+(\d{2,4}))");
  static const std::regex month_day(R"(([A-Za-z]{3,10})\.?\s+(\d{1,2})(?:st|nd|rd|th)?,?\s+(\d{4}))");
  std::smatch m;
  if (std::regex_search(text, m, iso)) {
    auto d = ymd(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]));
    if (!d.empty()) return d;
  }
  // A part above 12 is the day. When both parts are 12 or less, '/' means month first and '-' or
  // '.' means day first: "03/04/2023" gives 2023-03-04, "03.04.2023" gives 2023-04-03, and
  // "25/12/23" gives 2023-12-25.
  if (std::regex_search(text, m, numeric)) {
    int a = std::stoi(m[1]), b = std::stoi(m[3]), y = std::stoi(m[4]);
    std::string sep = m[2];
    // A three-digit year gives nullopt at once, without trying the month-name patterns.
    if (m[4].length() == 3) return std::nullopt;
    if (m[4].length() == 4 && y < 100) y = -1;  // "0008" is no year
    std::string d;
    if (a > 12)
      d = ymd(y, b, a);
    else if (b > 12)
      d = ymd(y, a, b);
    else if (sep == "/")
      d = ymd(y, a, b);  // US order when both read as months
    else
      d = ymd(y, b, a);
    if (!d.empty()) return d;
  }
  // This matches forms like "15th March 2023" or "5-Mar-23"; a word that month_of does not know
  // gives 0 and the pattern is passed over.
  if (std::regex_search(text, m, day_month)) {
    int mon = month_of(m[2]);
    if (mon) {
      auto d = ymd(std::stoi(m[3]), mon, std::stoi(m[1]));
      if (!d.empty()) return d;
    }
  }
  // This matches forms like "March 15, 2023", which need a four-digit year.
  if (std::regex_search(text, m, month_day)) {
    int mon = month_of(m[1]);
    if (mon) {
      auto d = ymd(std::stoi(m[3]), mon, std::stoi(m[2]));
      if (!d.empty()) return d;
    }
  }
  return std::nullopt;
}

// Lines are split at tabs, and cells are trimmed with blanks dropped, so cell positions do not
// follow columns. Blank lines are dropped, so every returned row has at least one cell.
std::vector<std::vector<std::string>> text_rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream is(text);
  std::string line;
  while (std::getline(is, line)) {
    // A trailing carriage return from CRLF line ends is removed before the cells are split.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream ls(line);
    while (std::getline(ls, cell, '\t')) {
      cell = trim(cell);
      if (!cell.empty()) cells.push_back(cell);
    }
    if (!cells.empty()) rows.push_back(std::move(cells));
  }
  return rows;
}

ExclusionSet ExclusionSet::from_json(const json& dataset, const std::string& today) {
  ExclusionSet set;
  if (!dataset.is_array()) return set;
  for (const auto& e : dataset) {
    // An entry is skipped if it is not an object, has "_metadata", lacks a ten-digit code, has a
    // status other than "active", or expires before `today`.
    if (!e.is_object() || e.contains("_metadata")) continue;
    auto str = [&](const char* k) {
      auto it = e.find(k);
      return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string code = str("hts_code_normalized");
    if (code.size() != 10 || !std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isdigit(c); }))
      continue;
    std::string status = str("status");
    if (!status.empty() && status != "active") continue;
    // Expiry is compared as text, so the order matches dates only when both this and `today` are
    // "YYYY-MM-DD"; a missing expiry never expires.
    std::string expires = str("expires_at").substr(0, 10);
    if (!expires.empty() && expires < today) continue;
    Exclusion x;
    x.code = code;
    // A missing ch99_heading is replaced by a fixed default, and a missing product_description by
    // "description".
    x.ch99_heading = str("ch99_heading").empty() ? "9903.88.69" : str("ch99_heading");
    x.product_description = str("product_description").empty() ? str("description") : str("product_description");
    x.expires_at = expires;
    auto ln = e.find("list_number");
    if (ln != e.end()) {
      // list_number "4", as a string or an integer, gives 0.075 and any other value 0.25; without
      // the key, duty_rate keeps its default.
      std::string l = ln->is_string() ? ln->get<std::string>() : (ln->is_number_integer() ? ln->dump() : "");
      x.duty_rate = l == "4" ? 0.075 : 0.25;
    }
    // A later entry with the same code replaces an earlier one.
    set.by_code_[code] = std::move(x);
  }
  return set;
}

ExclusionSet ExclusionSet::from_file(const std::string& path, const std::string& today, std::string* error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (error) *error = "exclusion dataset not found: " + path;
    return {};
  }
  std::stringstream ss;
  ss << f.rdbuf();
  // Parsing runs without exceptions, so malformed JSON comes back discarded and is reported
  // through `error` with an empty set.
  json doc = json::parse(ss.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) {
    if (error) *error = "exclusion dataset is not a JSON list: " + path;
    return {};
  }
  return from_json(doc, today);
}

const Exclusion* ExclusionSet::find(const std::string& code10) const {
  // A code that is not in the set gives null.
  auto it = by_code_.find(code10);
  return it == by_code_.end() ? nullptr : &it->second;
}

void classify_item(ordered_json& item, const Context& ctx) {
  std::string desc = item.value("description", std::string());
  std::vector<std::string> subheadings, keywords;
  std::vector<std::pair<size_t, double>> near_lines;
  // With no matcher, an empty catalog or a blank description, the else branch takes up to three
  // singularised surface words unchecked, and there are no subheadings.
  if (ctx.matcher && ctx.matcher->size() > 0 && !trim(desc).empty()) {
    // The 40 nearest lines come with scores; the code below treats the front one as the best and
    // later ones as no better.
    near_lines = ctx.matcher->nearest(desc, 40);
    subheadings = ctx.matcher->subheadings_of(near_lines, 3);
    // Keywords: the description's own words, then the tariff words that the trade-term expansion
    // added, then the best line's own words. The candidate search matches each keyword as
    // LOWER(description) LIKE '%keyword%' and takes its first lines in code order, so a keyword
    // earns its place only when the catalog holds it as a word (not "card" inside
    // "cardiovascular"), at least one line of the predicted headings holds it (brands, units and
    // model numbers never do), and all keywords together reach few lines outside those headings
    // that sort before the first of them (they would crowd its lines out of the search's pool).
    std::vector<std::string> headings;
    // The headings are the distinct first four digits of the predicted subheadings, in their
    // order.
    for (const auto& s : subheadings)
      if (std::find(headings.begin(), headings.end(), s.substr(0, 4)) == headings.end())
        headings.push_back(s.substr(0, 4));
    size_t outside_total = 0;
    bool need_inside = true;
    auto add = [&](const std::string& w) {
      if (keywords.size() >= kMaxKeywords || headings.empty()) return;
      std::string s = singular(w);
      if (std::find(keywords.begin(), keywords.end(), s) != keywords.end()) return;
      auto reach = ctx.matcher->keyword_reach(s, headings);
      // The tests follow the rules in the comment above: `contained` must be non-zero (and, while
      // need_inside, differ from `outside`), as_word must be at least 90% of contained (contained
      // 20 needs as_word 18), and the running outside_before total may not pass 15.
      if (reach.contained == 0 || (need_inside && reach.contained == reach.outside)) return;
      if (reach.as_word * 10 < reach.contained * 9) return;
      if (outside_total + reach.outside_before > kMaxKeywordOutsideLines) return;
      outside_total += reach.outside_before;
      keywords.push_back(s);
    };
    std::vector<std::string> candidates = surface_words(desc);
    std::string expanded = backend_catalog::expand_trade_terms(desc);
    // Only the part of the expansion after " |" is added, since the description's own words are
    // already candidates.
    size_t bar = expanded.find(" |");
    if (bar != std::string::npos)
      for (const auto& w : surface_words(expanded.substr(bar + 2)))
        candidates.push_back(w);
    for (const auto& w : candidates)
      add(w);
    // Still short: the description's own words that name goods the catalog lists elsewhere only
    // ("olive": the olive oil lines themselves read "Virgin", "Other").
    need_inside = false;
    // This pass runs only if fewer than two keywords were found; `add` rejects words already
    // taken, so earlier keywords are not added twice.
    if (keywords.size() < 2)
      for (const auto& w : candidates)
        add(w);
    // Nothing at all: a word of the best line's own description (never more than one, as such a
    // word narrows the search to what the invoice did not say).
    need_inside = true;
    // This pass runs only if no keyword exists yet; it reads the top three lines and stops after
    // the first accepted word.
    for (size_t i = 0; i < std::min<size_t>(near_lines.size(), 3) && keywords.empty(); ++i)
      for (const auto& w : surface_words(ctx.matcher->line(near_lines[i].first).description))
        if (keywords.empty()) add(w);
  } else {
    for (const auto& w : surface_words(desc))
      if (keywords.size() < 3) keywords.push_back(singular(w));
  }
  item["predicted_subheadings"] = subheadings;
  item["search_keywords"] = keywords;

  bool eligible = false;
  int confidence = 0;
  double savings = 0;
  std::string reasoning;
  // All four exclusion fields are always written; without data they keep eligible false,
  // confidence 0 and savings 0.
  if (!ctx.exclusions || !ctx.matcher) {
    reasoning = "Section 301 exclusion status not analyzed: no exclusion dataset or catalog is loaded.";
  } else if (near_lines.empty()) {
    reasoning = "No tariff line matches the description closely enough to judge Section 301 exclusion eligibility.";
  } else {
    double top = near_lines.front().second;
    const Exclusion* hit = nullptr;
    std::string hit_code;
    double hit_score = 0;
    for (size_t i = 0; i < std::min<size_t>(near_lines.size(), 10); ++i) {
      // Only the first ten lines scoring at least 90% of the best are checked, and the first with
      // an exclusion wins: with top 0.8, lines down to 0.72 qualify.
      if (near_lines[i].second < top * 0.9) break;
      const auto& line = ctx.matcher->line(near_lines[i].first);
      if (const Exclusion* x = ctx.exclusions->find(line.code)) {
        hit = x;
        hit_code = line.code;
        hit_score = near_lines[i].second;
        break;
      }
    }
    std::string best = ctx.matcher->line(near_lines.front().first).code;
    // This expects a ten-digit code: "1234567890" becomes "1234.56.78.90".
    auto dotted = [](const std::string& c) {
      return c.substr(0, 4) + "." + c.substr(4, 2) + "." + c.substr(6, 2) + "." + c.substr(8, 2);
    };
    if (hit) {
      eligible = true;
      // Confidence is the score as a rounded percentage, clamped to 20–80 for a hit (0.93 gives
      // 80) and to 10–70 otherwise; savings is the duty rate as a percentage (0.25 gives 25).
      confidence = std::clamp(static_cast<int>(std::lround(hit_score * 100.0)), 20, 80);
      savings = hit->duty_rate * 100.0;
      // The description is cut to 157 characters plus "...", 160 in all.
      std::string pd = hit->product_description.size() > 160 ? hit->product_description.substr(0, 157) + "..."
                                                             : hit->product_description;
      reasoning = "The description matches HTS " + dotted(hit_code) + ", which heading " + hit->ch99_heading +
                  " excludes (\"" + pd + "\")" + (hit->expires_at.empty() ? "" : " through " + hit->expires_at) +
                  ", if the goods fit that product description exactly.";
    } else {
      confidence = std::clamp(static_cast<int>(std::lround(top * 100.0)), 10, 70);
      reasoning =
          "No active Section 301 exclusion covers the closest tariff lines (best match HTS " + dotted(best) + ").";
    }
  }
  item["exclusion_eligible"] = eligible;
  item["exclusion_confidence"] = confidence;
  item["exclusion_reasoning"] = reasoning;
  item["exclusion_estimated_savings_pct"] = savings;
}

ordered_json extract_from_rows(const std::vector<std::vector<std::string>>& rows, const Context& ctx, bool aligned) {
  ordered_json inv;
  inv["invoice_number"] = find_invoice_number(rows, aligned);
  inv["vendor"] = find_vendor(rows, aligned);
  inv["invoice_date"] = find_date(rows, aligned);
  std::vector<ordered_json> items;
  // Without a header row there are no items, and the total then comes only from a labelled amount
  // (or 0).
  Header h = find_header(rows);
  if (h.found) items = items_by_columns(rows, h, aligned);
  double sum = 0;
  for (const auto& it : items)
    sum += it["amount"].get<double>();
  auto total = find_total(rows);
  // When no total label carries a number, the sum of the item amounts, rounded to cents, is used
  // instead.
  inv["total_amount"] = total ? *total : round2(sum);
  // Classification runs after the sum and does not change any amount.
  for (auto& it : items)
    classify_item(it, ctx);
  inv["items"] = items;
  std::string all;
  for (const auto& r : rows)
    all += join_cells(r) + "\n";
  std::string cur = detect_currency(all);
  if (!cur.empty()) inv["currency"] = cur;
  return inv;
}

ordered_json extract_from_text(const std::string& text, const Context& ctx) {
  return extract_from_rows(text_rows(text), ctx, false);
}

// The CSV cells keep their positions, so that column roles from the header still apply; aligned
// mode is used.
ordered_json extract_from_csv(const std::string& csv_text, const Context& ctx) {
  auto rows = backend_catalog::parse_csv(csv_text);
  for (auto& r : rows) {
    std::vector<std::string> cells;
    for (auto& c : r)
      cells.push_back(trim(c));
    // Keep cell positions (empty cells matter for columns) but drop rows with nothing at all.
    r = std::move(cells);
  }
  rows.erase(std::remove_if(rows.begin(), rows.end(),
                            [](const std::vector<std::string>& r) {
                              return std::all_of(r.begin(), r.end(), [](const std::string& c) { return c.empty(); });
                            }),
             rows.end());
  return extract_from_rows(rows, ctx, true);
}

}  // namespace offline_extraction
