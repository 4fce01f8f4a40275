// Shaping and validation of the Section 301 exclusion dataset (a JSON list published on the
// download CDN) before it may replace the table `section301_exclusions`.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

inline constexpr double DEFAULT_RATE = 0.25;
inline constexpr size_t MIN_VALID_RECORDS = 100;
inline constexpr const char* DEFAULT_CH99_HEADING = "9903.88.69";

// One row of `section301_exclusions` as the builder writes it.
struct ExclusionRecord {
  std::string hts_code;
  std::string hts_code_normalized;
  std::string ch99_heading;
  std::string product_description;
  nlohmann::json list_number;  // as the dataset gives it (integer, text or null)
  std::string us_note;
  std::string status;
  std::string effective_date;
  std::string expires_at;
  std::string source_fr_doc;
  std::string source_fr_citation;
  double duty_rate = DEFAULT_RATE;
};

// Additional duty by USTR list number: lists 1 to 3 → 0.25, list 4 → 0.075; anything else
// (absent, not an integer, another number) → DEFAULT_RATE.
double _duty_rate_for(const nlohmann::json& list_number);

// The first 10 characters of an ISO 8601 value; "" for an absent or empty value.
std::string _extract_date(const nlohmann::json& value);

// Maps the dataset's entries to table rows, in order; metadata entries (with a `_metadata` key)
// are skipped, and so are entries without a code (warning "Skipping record missing hts_code: ...").
std::vector<ExclusionRecord> _parse_records(const nlohmann::ordered_json& dataset);

// The reason why these rows may not replace the table, or nullopt when they may.
std::optional<std::string> _validate_records(const std::vector<ExclusionRecord>& records);
