/*
 * Turns a USITC tariff export, CSV or JSON and optionally gzip-compressed, into ten-digit HtsRow
 * values and rewrites the hts_catalog table from them. build_hts_database drives the whole path.
 * It picks a source file: an explicit file, else the cache that download_latest_usitc_data
 * refreshes when forced or absent, else the first existing fallback. It then opens the database,
 * parses with read_hts_source, copies parent rates down with _backfill_child_rates and hands the
 * rows to replace_hts_catalog. The download URL override is one process-wide string shared by
 * usitc_csv_url and its setter.
 */
#include "hts_import.h"

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "csv_reader.h"
#include "db_paths.h"
#include "http_client.h"
#include "install_key.h"
#include "text_util.h"

namespace fs = std::filesystem;

// Inclusive ranges scanned in order, and the first hit wins. Chapter 71 and chapters above 96 have
// no entry, so their codes get empty flags.
const std::vector<PgaChapterRange> PGA_CHAPTER_MAP = {
    {1, 5, "FDA,APHIS,FSIS"}, {6, 14, "FDA,APHIS"},      {15, 15, "FDA,EPA"},  {16, 21, "FDA"},
    {22, 22, "FDA,TTB"},      {23, 23, "FDA,APHIS"},     {24, 24, "FDA,TTB"},  {25, 26, "EPA"},
    {27, 27, "EPA"},          {28, 29, "FDA,EPA"},       {30, 30, "FDA"},      {31, 38, "EPA,FDA"},
    {39, 40, "CPSC,EPA"},     {41, 43, "FWS"},           {44, 46, "APHIS"},    {47, 49, "EPA"},
    {50, 63, "CPSC"},         {64, 67, "CPSC"},          {68, 70, "FDA,CPSC"}, {72, 83, "EPA,CPSC"},
    {84, 85, "CPSC,FCC,EPA"}, {86, 89, "NHTSA,EPA,DOT"}, {90, 90, "FDA,FCC"},  {91, 92, "FCC"},
    {93, 93, "ATF,DOS"},      {94, 94, "CPSC"},          {95, 95, "CPSC,FDA"}, {96, 96, "CPSC"},
};

namespace {

// ASCII digits only; unlike std::isdigit, any char value, negative ones included, is accepted
// without undefined behaviour.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

using text_util::trim;

using text_util::lower;

// One function-local string for the whole process; empty means no override is set.
std::string& url_override() {
  static std::string url;
  return url;
}

void say(const std::string& line) { std::cout << line << std::endl; }

// Whole file contents; gzip-compressed files are inflated, plain files read as they are.
std::string read_maybe_gzip(const std::string& path) {
  // zlib reads a file without a gzip header byte for byte, which lets plain files pass through
  // unchanged.
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot open " + path);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    int n = gzread(f, buf, sizeof buf);
    if (n < 0) {
      int code = 0;
      std::string msg = gzerror(f, &code);
      gzclose(f);
      throw std::runtime_error("cannot read " + path + ": " + msg);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  gzclose(f);
  return out;
}

// A leading UTF-8 byte order mark and ASCII whitespace are skipped, and only a '[' after them
// counts as JSON; empty or all-whitespace input goes to the CSV path.
bool looks_like_json(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  size_t i = bytes.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && bytes[i] == '[';
}

// Items that are not objects, or whose htsno has fewer than eight digits, are skipped. A missing
// or non-string field reads as "", so a numeric rate becomes a blank rate. The export has no
// agency field, so flags always come from the chapter table.
std::vector<HtsRow> parse_hts_json_text(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(std::string("malformed JSON export: ") + e.what());
  }
  if (!doc.is_array()) throw std::runtime_error("malformed JSON export: the top level is not a list");
  auto text_of = [](const nlohmann::json& obj, const char* key) -> std::string {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return {};
    return trim(it->get_ref<const std::string&>());
  };
  std::vector<HtsRow> rows;
  rows.reserve(doc.size());
  for (const auto& item : doc) {
    if (!item.is_object()) continue;
    std::string code = normalize_hts_code10(text_of(item, "htsno"));
    if (code.empty()) continue;
    HtsRow row{code, text_of(item, "description"), text_of(item, "general"), text_of(item, "special"), ""};
    row.pga_flags = _get_pga_by_chapter(row.code);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The 0x1F separator keeps pairs such as ("1", "23") and ("12", "3") apart when rates are compared
// before and after filling.
std::string rates_key(const HtsRow& r) { return r.general_rate + '\x1f' + r.special_rate; }

}  // namespace

std::string usitc_csv_url() { return url_override().empty() ? std::string(USITC_CSV_URL) : url_override(); }

void set_usitc_csv_url_override(const std::string& url) { url_override() = url; }

// Example: "8471300000" gives chapter 84, which falls in the range 84 to 85 and yields
// "CPSC,FCC,EPA".
std::string _get_pga_by_chapter(std::string_view code) {
  if (code.size() < 2 || !is_digit(code[0]) || !is_digit(code[1])) return "";
  int chapter = (code[0] - '0') * 10 + (code[1] - '0');
  for (const auto& range : PGA_CHAPTER_MAP) {
    if (chapter >= range.first && chapter <= range.last) return range.flags;
  }
  return "";
}

// Example: "0101.21.00" keeps eight digits and becomes "0101210000"; "8471.30.0100.5" keeps eleven
// and is cut to "8471300100". Callers skip rows whose result is empty.
std::string normalize_hts_code10(std::string_view cell) {
  std::string digits;
  for (char c : cell)
    if (is_digit(c)) digits.push_back(c);
  if (digits.size() < 8) return "";
  if (digits.size() < 10) digits.append(10 - digits.size(), '0');
  digits.resize(10);
  return digits;
}

// The first pass maps each code to the last non-empty general and special rate among all its rows,
// before any row is changed. A row missing either rate borrows from its eight-digit line plus
// "00": "8471300100" borrows from "8471300000". The count rises only when a blank actually became
// non-empty, so a parent whose rates are also blank changes nothing.
std::pair<std::vector<HtsRow>, int> _backfill_child_rates(std::vector<HtsRow> rows) {
  std::map<std::string, std::pair<std::string, std::string>> rates;
  for (const auto& r : rows) {
    auto& entry = rates[r.code];
    if (!r.general_rate.empty()) entry.first = r.general_rate;
    if (!r.special_rate.empty()) entry.second = r.special_rate;
  }
  int changed = 0;
  for (auto& r : rows) {
    if (!r.general_rate.empty() && !r.special_rate.empty()) continue;
    std::string parent = r.code.substr(0, 8) + "00";
    if (parent == r.code) continue;  // a line never inherits from its own code
    auto it = rates.find(parent);
    if (it == rates.end()) continue;
    std::string before = rates_key(r);
    if (r.general_rate.empty()) r.general_rate = it->second.first;
    if (r.special_rate.empty()) r.special_rate = it->second.second;
    if (rates_key(r) != before) ++changed;
  }
  return {std::move(rows), changed};
}

// Each header cell is tested in the order hts, description, general, special, pga/agency, so "HTS
// Description" becomes the code column. A later matching cell overrides an earlier one, and fields
// no header matches keep positions 0 to 3. Without a pga column, or where its cell is blank, flags
// come from the chapter.
std::vector<HtsRow> parse_hts_csv_text(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<CsvRecord> records = parse_csv(text);
  if (records.empty()) throw CsvError("the file is empty (no header row)");

  size_t code_col = 0, desc_col = 1, general_col = 2, special_col = 3;
  std::optional<size_t> pga_col;
  const CsvRecord& header = records.front();
  for (size_t i = 0; i < header.size(); ++i) {
    std::string cell = lower(header[i]);
    if (cell.find("hts") != std::string::npos)
      code_col = i;
    else if (cell.find("description") != std::string::npos)
      desc_col = i;
    else if (cell.find("general") != std::string::npos)
      general_col = i;
    else if (cell.find("special") != std::string::npos)
      special_col = i;
    else if (cell.find("pga") != std::string::npos || cell.find("agency") != std::string::npos)
      pga_col = i;
  }

  // A row too short for a column gets "" there; only a row that does not reach the code column is
  // skipped.
  auto cell_at = [](const CsvRecord& rec, std::optional<size_t> col) -> std::string {
    if (!col || *col >= rec.size()) return {};
    return trim(rec[*col]);
  };

  std::vector<HtsRow> rows;
  rows.reserve(records.size());
  for (size_t i = 1; i < records.size(); ++i) {
    const CsvRecord& rec = records[i];
    if (code_col >= rec.size()) continue;
    std::string code = normalize_hts_code10(trim(rec[code_col]));
    if (code.empty()) continue;
    HtsRow row{code, cell_at(rec, desc_col), cell_at(rec, general_col), cell_at(rec, special_col),
               cell_at(rec, pga_col)};
    if (row.pga_flags.empty()) row.pga_flags = _get_pga_by_chapter(row.code);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<HtsRow> read_hts_csv(const std::string& path) {
  return parse_hts_csv_text(drop_invalid_utf8(read_text_file(path)));
}

std::vector<HtsRow> read_hts_json(const std::string& path) { return parse_hts_json_text(read_maybe_gzip(path)); }

// Both formats go through read_maybe_gzip, so gzip-compressed CSV works here too; only the CSV
// branch drops invalid UTF-8.
std::vector<HtsRow> read_hts_source(const std::string& path) {
  std::string bytes = read_maybe_gzip(path);
  if (looks_like_json(bytes)) return parse_hts_json_text(bytes);
  return parse_hts_csv_text(drop_invalid_utf8(bytes));
}

// Every step runs inside tx, so an exception before commit leaves the previous table in place. The
// indexes are built after the bulk insert rather than updated row by row.
void replace_hts_catalog(SqlConnection& conn, const std::vector<HtsRow>& rows) {
  Transaction tx(conn, true);
  conn.exec("DROP TABLE IF EXISTS hts_catalog");
  conn.exec(
      "CREATE TABLE hts_catalog ("
      "id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "hs_code TEXT NOT NULL, "
      "description TEXT, "
      "general_rate TEXT, "
      "special_rate TEXT, "
      "pga_flags TEXT)");
  auto& insert = conn.prepare(
      "INSERT INTO hts_catalog (hs_code, description, general_rate, special_rate, pga_flags) "
      "VALUES (?, ?, ?, ?, ?)");
  for (const auto& r : rows) {
    insert.reset();
    insert.bind_all(r.code, r.description, r.general_rate, r.special_rate, r.pga_flags);
    insert.run();
  }
  conn.exec("CREATE INDEX idx_hs_code ON hts_catalog(hs_code)");
  conn.exec("CREATE INDEX idx_description ON hts_catalog(description)");
  tx.commit();
}

// Failures are checked in order: transport error, non-2xx status, local write failure, zero bytes
// received. Only full success renames the ".part" file over target_path. Any failure, a thrown
// exception included, removes the part file and returns false, so an existing cache is kept.
bool download_latest_usitc_data(const std::string& target_path, const std::string& url_in) {
  const std::string url = url_in.empty() ? usitc_csv_url() : url_in;
  say("[1/4] Connecting to USITC remote server: " + url);
  const std::string part_path = target_path + ".part";
  std::string failure;
  try {
    std::error_code ec;
    fs::path parent = fs::path(target_path).parent_path();
    if (!parent.empty()) fs::create_directories(parent, ec);
    std::ofstream out(part_path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + part_path);

    HttpRequest req;
    req.url = url;
    req.headers = {{"User-Agent", USITC_USER_AGENT}};
    req.timeout_s = 30.0;
    bool announced = false;
    size_t received = 0;
    HttpResponse resp = http_download(req, [&](const char* data, size_t size) {
      if (!announced) {
        say("[2/4] Streaming data... (typically 5-10 seconds)");
        announced = true;
      }
      out.write(data, static_cast<std::streamsize>(size));
      received += size;
      // Returning false once the stream has failed stops the transfer.
      return static_cast<bool>(out);
    });
    // Closing flushes the buffer, so a flush failure also shows in the !out test below.
    out.close();
    if (!resp.error.empty())
      failure = resp.error;
    else if (resp.status < 200 || resp.status >= 300)
      failure = "HTTP " + std::to_string(resp.status);
    else if (!out)
      failure = "cannot write " + part_path;
    else if (received == 0)
      failure = "empty response body";
    if (failure.empty()) fs::rename(part_path, target_path);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    std::error_code ec;
    fs::remove(part_path, ec);
    say("[WARN] Remote server unreachable: " + failure);
    say("[INFO] Using local cache for build.");
    return false;
  }
  say("[OK] Latest data acquired: " + target_path);
  return true;
}

// Bootstrap builds keep the cache under the resource root's "data" directory, and other builds
// keep it under the per-user app directory. A relative "db_path" setting is resolved against the
// resource root. An explicit from_file that does not exist ends the build without any download.
bool build_hts_database(bool force_update, const std::optional<std::string>& db_path, bool bootstrap_only,
                        const HtsSourceOptions& source) {
  nlohmann::json settings = _load_settings();
  const std::string root = _get_resource_root();
  fs::path data_dir = bootstrap_only ? fs::path(root) / "data" : fs::path(get_app_data_dir());
  fs::create_directories(data_dir);
  const std::string cache_path = (data_dir / HTS_CACHE_FILE_NAME).string();

  auto setting = [&](const char* key, const std::string& fallback) {
    auto it = settings.find(key);
    return (it != settings.end() && it->is_string()) ? it->get<std::string>() : fallback;
  };
  std::string target_db;
  if (db_path && !db_path->empty()) {
    target_db = *db_path;
  } else {
    fs::path p = setting("db_path", "data/customs.db");
    target_db = (p.is_absolute() ? p : fs::path(root) / p).string();
  }

  std::string source_path;
  if (!source.from_file.empty()) {
    if (fs::exists(source.from_file)) source_path = source.from_file;
  } else {
    // A failed download leaves any older cache in place, and the check below then uses it.
    if (force_update || !fs::exists(cache_path)) download_latest_usitc_data(cache_path, source.url);
    if (fs::exists(cache_path)) {
      source_path = cache_path;
    } else {
      for (const auto& f : source.fallback_files) {
        if (!f.empty() && fs::exists(f)) {
          source_path = f;
          say("[INFO] Using fallback source: " + f);
          break;
        }
      }
    }
  }
  if (source_path.empty()) {
    say("[FATAL] Source CSV data not found. Aborting.");
    return false;
  }

  say("[3/4] Initializing 10-digit master DB (" + fs::path(target_db).filename().string() + ")...");
  fs::path db_parent = fs::path(target_db).parent_path();
  if (!db_parent.empty()) fs::create_directories(db_parent);
  const std::string key = setting("db_password", "");
  std::unique_ptr<SqlConnection> conn =
      bootstrap_only ? open_bundle_db(target_db, key) : open_encrypted_db(target_db, key);
  conn->exec("PRAGMA journal_mode=WAL");

  say("[4/4] Dynamic CSV parsing and 10-digit normalization...");
  std::vector<HtsRow> rows;
  try {
    rows = read_hts_source(source_path);
    // A source that yields no usable code counts as a failure, so the table is never replaced with
    // an empty one.
    if (rows.empty()) throw CsvError("no line with an 8- or 10-digit HTS number");
  } catch (const std::exception& e) {
    say(std::string("[ERROR] CSV parse failed: ") + e.what());
    return false;
  }

  auto [filled, inherited] = _backfill_child_rates(std::move(rows));
  if (inherited > 0)
    say("[INFO] Inherited the parent rate for " + std::to_string(inherited) + " statistical suffixes.");
  say("[INFO] Bulk inserting " + std::to_string(filled.size()) + " cleaned 10-digit records into DB...");
  replace_hts_catalog(*conn, filled);
  // Releasing the connection closes the database before success is reported.
  conn.reset();
  say("[SUCCESS] 10-digit regulatory database (customs.db) built successfully.");
  return true;
}
