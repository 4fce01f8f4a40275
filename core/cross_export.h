// The maker's side of the CROSS rulings export: turns CROSS search metadata (JSON Lines, one
// ruling per line, as the CROSS search service returns it) into the export list
// "cross_rulings_export.json" that ensure_cross_rulings imports.
//
// Per ruling the export holds `ruling_number`, `collection` ("NY"/"HQ"), `subject`, `ruling_date`
// (YYYY-MM-DD), `status` ("active" or "revoked") and `hts_codes`: the cited codes regrouped from
// CROSS's 4.2.4 notation (1901.20.6500) into normalised digits (1901206500), at least 6 each.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

struct CrossExportReport {
  size_t lines = 0;               // non-blank input lines
  size_t rulings = 0;             // entries in the export
  size_t skipped_no_number = 0;   // lines without a ruling number
  size_t merged_duplicates = 0;   // lines whose ruling number was seen before
  size_t codes = 0;               // code links in the export
  size_t codes_dropped = 0;       // cited codes with fewer than 6 digits
  size_t dates_unrecognised = 0;  // dates kept as written because their form is unknown
};

// The collection of a ruling number: "NY" for N-numbers, "HQ" for H- and W-numbers and for
// six-digit numbers, otherwise "".
std::string cross_collection(std::string_view ruling_number);
// A CROSS date as YYYY-MM-DD ("2015-12-24", "2015-12-24T00:00:00", "12/24/2015"); nullopt when
// the form is not recognised.
std::optional<std::string> cross_date(std::string_view text);

// Converts the JSON Lines in `in`. A ruling number seen twice is merged into its first entry
// (later non-empty fields win, codes are united). Blank lines are skipped; a line that is not a
// JSON object stops the conversion: nullopt, with the line number in `error`.
std::optional<nlohmann::ordered_json> cross_jsonl_to_export(std::istream& in, CrossExportReport* report = nullptr,
                                                            std::string* error = nullptr);
// Appends the rulings of `in` to an existing export list (same merging rules).
bool append_cross_jsonl(std::istream& in, nlohmann::ordered_json& list, CrossExportReport* report = nullptr,
                        std::string* error = nullptr);

// Writes the list as UTF-8 JSON to `path` + ".tmp", then renames it over `path`.
bool write_cross_export(const std::string& path, const nlohmann::ordered_json& list, std::string* error = nullptr);
