// The backend's offline invoice reader: from the text of an invoice (laid-out PDF or OCR text, or
// the CSV text of a spreadsheet) it finds the invoice number, vendor, date, total and line items,
// and gives every line search keywords, up to three 6-digit subheadings from the catalog matcher
// and a Section 301 exclusion opinion from the exclusion dataset. The result is the invoice JSON
// object that the extraction instruction asks the model for.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend_catalog.h"

namespace offline_extraction {

// One active exclusion of the dataset, by 10-digit code.
struct Exclusion {
  std::string code;  // 10 digits
  std::string ch99_heading;
  std::string product_description;
  std::string expires_at;  // YYYY-MM-DD
  double duty_rate = 0.25;
};

class ExclusionSet {
 public:
  ExclusionSet() = default;
  // Reads the dataset JSON list (metadata entries skipped); entries whose `expires_at` lies before
  // `today` (YYYY-MM-DD) or whose status is not "active" are left out.
  static ExclusionSet from_json(const nlohmann::json& dataset, const std::string& today);
  static ExclusionSet from_file(const std::string& path, const std::string& today, std::string* error = nullptr);
  const Exclusion* find(const std::string& code10) const;
  size_t size() const { return by_code_.size(); }

 private:
  std::unordered_map<std::string, Exclusion> by_code_;
};

struct Context {
  const backend_catalog::CatalogMatcher* matcher = nullptr;  // may be null: no subheadings
  const ExclusionSet* exclusions = nullptr;                  // may be null: no exclusion opinion
};

// A number as invoices print it: "1,234.56", "1.234,56", "399,00", "$ 42.00", "€3.50", "-9,32".
std::optional<double> parse_amount(const std::string& text);
// A date as invoices print it, as YYYY-MM-DD ("03/20/2023", "20-10-2015", "19 april 2014",
// "April 19, 2014", "2026-07-06", "19-Oct-2015"); nullopt when the text holds none.
std::optional<std::string> parse_date(const std::string& text);

// Splits laid-out text into rows of cells (cells separated by tabs; blank lines dropped).
std::vector<std::vector<std::string>> text_rows(const std::string& text);

// The invoice record (keys in the instruction's order) from rows of cells.
// `aligned`: every row's cells stand under the header's cells (a spreadsheet), so the header's
// column roles decide; otherwise (laid-out text) the arithmetic of each row does.
nlohmann::ordered_json extract_from_rows(const std::vector<std::vector<std::string>>& rows, const Context& ctx,
                                         bool aligned);
// From laid-out text (PDF or OCR).
nlohmann::ordered_json extract_from_text(const std::string& text, const Context& ctx);
// From the CSV text of a spreadsheet.
nlohmann::ordered_json extract_from_csv(const std::string& csv_text, const Context& ctx);

// Keywords, subheadings and exclusion opinion for one line description (fills the item's
// `predicted_subheadings`, `search_keywords` and the four `exclusion_*` keys).
void classify_item(nlohmann::ordered_json& item, const Context& ctx);

}  // namespace offline_extraction
