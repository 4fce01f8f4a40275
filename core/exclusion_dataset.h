// Turns the USITC text of HTSUS Chapter 99 (U.S. note 20 to subchapter III, subdivisions (vvv)
// and (www): the Section 301 product exclusions) into the exclusion dataset that the program
// downloads from the CDN: a JSON list with a leading `_metadata` object and one record per
// excluded statistical reporting number.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

struct ExclusionHeading {
  std::string heading;         // e.g. 9903.88.69
  std::string subdivision;     // e.g. vvv
  std::string effective_date;  // YYYY-MM-DD, "" when the heading text gives none
  std::string expires_at;      // YYYY-MM-DD, "" when the heading text gives none
};

struct Chapter99Exclusions {
  nlohmann::ordered_json dataset;          // the list written to section301_exclusions.json
  std::vector<ExclusionHeading> headings;  // the headings found, with their windows
  std::vector<std::string> warnings;       // oddities met on the way (gaps in numbering, ...)
  int entries = 0;                         // numbered exclusion entries read
};

// Latin-1 bytes as UTF-8; text that already is valid UTF-8 is returned unchanged.
std::string chapter99_text_to_utf8(std::string_view bytes);

// Reads the Chapter 99 text file (plain or gzip-compressed) as UTF-8. Raises std::runtime_error.
std::string read_chapter99_text(const std::string& path);

// "November 9, 2026" → "2026-11-09"; "" when the text is not such a date.
std::string us_date_to_iso(std::string_view text);

// Extracts the exclusions. Raises std::runtime_error when the text has no subdivision (vvv) or
// no exclusion heading with an expiry date.
Chapter99Exclusions extract_chapter99_exclusions(std::string_view utf8_text);
