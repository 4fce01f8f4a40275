/*
 * Reads the downloaded exclusion dataset into ExclusionRecord values and checks the result.
 * _parse_records skips entries that are not objects, the _metadata entry, and entries lacking
 * either code field. It fills defaults for heading, description and status, and derives each duty
 * rate from the list number through _duty_rate_for. _validate_records then returns the first
 * problem as text, or nothing when the set passes.
 */
#include "exclusion_records.h"

#include <map>

#include "log.h"

namespace {

const Logger logger("build_exclusions");

// Lists 1 to 3 carry 25 % and list 4 carries 7.5 %; any other list falls back to DEFAULT_RATE.
const std::map<int64_t, double> _LIST_DUTY_RATES = {{1, 0.25}, {2, 0.25}, {3, 0.25}, {4, 0.075}};

// Text of a scalar JSON value: strings as they are, numbers and booleans as JSON writes them,
// null, objects and lists as "".
template <typename Json>
std::string text_of(const Json& v) {
  if (v.is_string()) return v.template get<std::string>();
  if (v.is_number() || v.is_boolean()) return v.dump();
  return {};
}

template <typename Json>
std::string member_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? std::string() : text_of(*it);
}

bool is_blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

bool is_ten_digits(const std::string& s) {
  if (s.size() != 10) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Accepts an integer, a float without a fraction (3.0 gives 3), or a string of an optional sign
// and digits after trimming (" 4 " gives 4). "4.0" as a string, or a string too large for int64,
// gives nothing.
std::optional<int64_t> integer_value(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
    return std::nullopt;
  }
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) return std::nullopt;
    s = s.substr(b, e - b + 1);
    size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    for (size_t k = i; k < s.size(); ++k)
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
    try {
      return std::stoll(s);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

double _duty_rate_for(const nlohmann::json& list_number) {
  auto n = integer_value(list_number);
  if (!n) return DEFAULT_RATE;
  auto it = _LIST_DUTY_RATES.find(*n);
  return it == _LIST_DUTY_RATES.end() ? DEFAULT_RATE : it->second;
}

std::string _extract_date(const nlohmann::json& value) {
  std::string s = text_of(value);
  // Keeps the first ten characters, so an ISO timestamp reduces to its date part; shorter text is
  // kept whole.
  return s.substr(0, std::min<size_t>(10, s.size()));
}

std::vector<ExclusionRecord> _parse_records(const nlohmann::ordered_json& dataset) {
  std::vector<ExclusionRecord> out;
  if (!dataset.is_array()) return out;
  for (const auto& entry : dataset) {
    if (!entry.is_object()) {
      logger.warning("Skipping exclusion entry that is not an object: " + entry.dump());
      continue;
    }
    // Any object with a _metadata key is skipped, whatever else it holds.
    if (entry.contains("_metadata")) continue;
    std::string code = member_text(entry, "hts_code");
    std::string normalized = member_text(entry, "hts_code_normalized");
    // Numeric codes pass as their JSON text; the description field is used here only to name the
    // skipped record in the log.
    if (code.empty() || normalized.empty()) {
      std::string desc = member_text(entry, "description");
      logger.warning("Skipping record missing hts_code: " + (desc.empty() ? std::string("unknown") : desc));
      continue;
    }
    ExclusionRecord r;
    r.hts_code = code;
    r.hts_code_normalized = normalized;
    r.ch99_heading = member_text(entry, "ch99_heading");
    if (r.ch99_heading.empty()) r.ch99_heading = DEFAULT_CH99_HEADING;
    r.product_description = member_text(entry, "product_description");
    if (r.product_description.empty()) r.product_description = member_text(entry, "description");
    auto ln = entry.find("list_number");
    // The list number is kept as raw JSON, null when absent, and is interpreted only by
    // _duty_rate_for.
    r.list_number = ln == entry.end() ? nlohmann::json(nullptr) : nlohmann::json(*ln);
    r.us_note = member_text(entry, "us_note");
    r.status = member_text(entry, "status");
    if (r.status.empty()) r.status = "active";
    auto eff = entry.find("effective_date");
    r.effective_date = eff == entry.end() ? "" : _extract_date(nlohmann::json(*eff));
    auto exp = entry.find("expires_at");
    r.expires_at = exp == entry.end() ? "" : _extract_date(nlohmann::json(*exp));
    r.source_fr_doc = member_text(entry, "source_fr_doc");
    r.source_fr_citation = member_text(entry, "source_fr_citation");
    r.duty_rate = _duty_rate_for(r.list_number);
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<std::string> _validate_records(const std::vector<ExclusionRecord>& records) {
  // The record count is checked first; then records are checked in order, and the first failing
  // one decides the message.
  if (records.size() < MIN_VALID_RECORDS) {
    return "only " + std::to_string(records.size()) + " valid records (minimum " + std::to_string(MIN_VALID_RECORDS) +
           ")";
  }
  for (const auto& r : records) {
    if (!is_ten_digits(r.hts_code_normalized)) {
      return "hts_code_normalized '" + r.hts_code_normalized + "' is not 10 digits";
    }
    if (is_blank(r.product_description)) return "record " + r.hts_code + " has an empty product_description";
    if (is_blank(r.expires_at)) return "record " + r.hts_code + " has an empty expires_at";
  }
  return std::nullopt;
}
