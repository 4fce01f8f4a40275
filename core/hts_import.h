// Import of the USITC Harmonized Tariff Schedule into the table `hts_catalog`: one row per
// 10-digit statistical line with description, general and special rate and the Partner
// Government Agencies likely to review it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sqlite_db.h"

// Host of the USITC HTS web application and its CSV export endpoint.
inline constexpr const char* USITC_HOST = "https://hts.usitc.gov";
inline constexpr const char* USITC_CSV_URL = "https://hts.usitc.gov/view/csv";
// Application token sent after the browser-style User-Agent.
inline constexpr const char* USITC_USER_AGENT = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) TarvexaHtsBuilder/1.0";
inline constexpr const char* HTS_CACHE_FILE_NAME = "hts_data.csv";

// One catalog row: (code, description, general, special, pga).
struct HtsRow {
  std::string code;  // 10 digits
  std::string description;
  std::string general_rate;
  std::string special_rate;
  std::string pga_flags;
  bool operator==(const HtsRow&) const = default;
};

struct PgaChapterRange {
  int first;
  int last;
  const char* flags;
};
extern const std::vector<PgaChapterRange> PGA_CHAPTER_MAP;

// Agencies assumed for the code's chapter (the integer value of its first two characters); empty
// for chapters without an entry or a code that does not start with two digits.
std::string _get_pga_by_chapter(std::string_view code);

// The ten-digit form of a code cell: its decimal digits, right-padded with "0" from 8 or 9 digits
// and cut to 10; empty when fewer than 8 digits remain.
std::string normalize_hts_code10(std::string_view cell);

// Copies the 8-digit line's rates down to its statistical lines whose rates are blank. Returns the
// rows and the number of rows that changed.
std::pair<std::vector<HtsRow>, int> _backfill_child_rates(std::vector<HtsRow> rows);

// The rows of a USITC CSV export text (header first). Raises CsvError when the text is empty or
// cannot be parsed.
std::vector<HtsRow> parse_hts_csv_text(std::string_view text);
// Reads a CSV export file (BOM skipped, invalid UTF-8 dropped). Raises CsvError.
std::vector<HtsRow> read_hts_csv(const std::string& path);
// Reads the USITC JSON export (a list of objects with `htsno`, `description`, `general`,
// `special`), plain or gzip-compressed. Raises std::runtime_error when unreadable or malformed.
std::vector<HtsRow> read_hts_json(const std::string& path);
// Reads either export, told apart by content (a JSON list starts with '[').
std::vector<HtsRow> read_hts_source(const std::string& path);

// Drops and re-creates `hts_catalog` with `rows` in one transaction, indexes last. Errors roll the
// transaction back and propagate; the previous table then stays.
void replace_hts_catalog(SqlConnection& conn, const std::vector<HtsRow>& rows);

// Downloads the CSV export into target_path (replaced only once the whole body has arrived).
// An empty url means the export endpoint (see usitc_csv_url()).
bool download_latest_usitc_data(const std::string& target_path, const std::string& url = "");

// The export endpoint: USITC_CSV_URL unless an override is set (tests point it at 127.0.0.1).
std::string usitc_csv_url();
// Sets the override; an empty text restores USITC_CSV_URL.
void set_usitc_csv_url_override(const std::string& url);

// Where the rows come from besides the download and its cache.
struct HtsSourceOptions {
  std::string url;  // empty: usitc_csv_url()
  // When set, this file (CSV or JSON[.gz]) is the source: no download, no cache.
  std::string from_file;
  // Tried in order when neither the download nor the cache file gives data (bootstrap builds).
  std::vector<std::string> fallback_files;
};

// Builds the catalog. Bootstrap mode works on the seed database with the bootstrap key; run-time
// mode on the per-user database. True when the table was rebuilt. Database opening errors and
// errors inside the replacing transaction propagate.
bool build_hts_database(bool force_update = false, const std::optional<std::string>& db_path = std::nullopt,
                        bool bootstrap_only = true, const HtsSourceOptions& source = {});
