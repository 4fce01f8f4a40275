/*
 * Refreshes the local Section 301 exclusion table from a downloaded or cached JSON dataset.
 * build_exclusion_database drives the steps. It reads settings for the key, dataset URL and target
 * database, downloads only when forced or when no cache exists, and otherwise falls back to the
 * cache. It then parses and validates the records, and only after that opens the database, ensures
 * the table and replaces its rows. A separate, later transaction records the refresh time and row
 * count in system_config, and its failure is only logged.
 */
#include "build_exclusions.h"

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "csv_reader.h"
#include "db_paths.h"
#include "db_system.h"
#include "http_client.h"
#include "install_key.h"
#include "log.h"
#include "pyjson.h"

namespace fs = std::filesystem;

namespace {

const Logger logger("build_exclusions");

// Formats the current UTC time as "YYYY-MM-DD HH:MM:SS", the form stored under
// exclusion_list_updated; gmtime_r is the POSIX reentrant variant, so no shared tm buffer is used.
std::string utc_now_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A non-object settings value, a missing key or a non-string value all yield the fallback, e.g.
// {"db_path": 5} gives "data/customs.db" at its call below.
std::string setting_text(const nlohmann::json& settings, const char* key, const std::string& fallback) {
  if (!settings.is_object()) return fallback;
  auto it = settings.find(key);
  return (it != settings.end() && it->is_string()) ? it->get<std::string>() : fallback;
}

// The settings map, with the warning the builder gives when no settings file exists.
nlohmann::json load_builder_settings() {
  // Only the presence of either file is checked here; reading them is left to _load_settings. With
  // neither, the builder runs on defaults: empty key, default URL and data/customs.db.
  fs::path primary = fs::path(_get_resource_root()) / "config" / "settings.json";
  fs::path secondary = fs::path(_get_app_root()) / "config" / "settings.json";
  if (!fs::exists(primary) && !fs::exists(secondary)) {
    logger.warning("settings.json not found at " + primary.string() + " — using defaults");
    return nlohmann::json::object();
  }
  return _load_settings();
}

// A readable file that is not a JSON list is rejected through the same catch as a parse error, so
// the caller sees nullopt in both cases.
std::optional<nlohmann::ordered_json> read_cache(const std::string& path) {
  if (!fs::exists(path)) {
    logger.warning("No cache file found at " + path);
    return std::nullopt;
  }
  try {
    auto data = nlohmann::ordered_json::parse(read_text_file(path));
    if (!data.is_array()) throw std::runtime_error("the cache does not hold a JSON list");
    logger.info("Loaded " + std::to_string(data.size()) + " records from cache: " + path);
    return data;
  } catch (const std::exception& e) {
    logger.error(std::string("Failed to read cache file: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace

std::string exclusion_data_url(const nlohmann::json& settings) {
  std::string url = setting_text(settings, "exclusion_data_url", "");
  if (!url.empty()) return url;
  return std::string(DEFAULT_INDEX_URL) + "/" + EXCLUSION_DATASET_FILE;
}

std::optional<nlohmann::ordered_json> download_exclusion_data(const std::string& url) {
  logger.info("Downloading exclusion data from " + url + " ...");
  try {
    HttpRequest req;
    req.url = url;
    req.headers = {{"User-Agent", EXCLUSION_USER_AGENT}};
    req.timeout_s = 30.0;
    HttpResponse resp = http_request(req);
    if (!resp.error.empty() || resp.status < 200 || resp.status >= 300) {
      std::string why = !resp.error.empty() ? resp.error : "HTTP " + std::to_string(resp.status);
      logger.warning("Network error downloading exclusion data: " + why);
      return std::nullopt;
    }
    // drop_invalid_utf8 shortens the body only when it removes bad bytes, so a length change means
    // the download was not valid UTF-8 and it is rejected before parsing.
    if (drop_invalid_utf8(resp.body).size() != resp.body.size()) {
      logger.error("JSON parse error in downloaded data: the body is not valid UTF-8");
      return std::nullopt;
    }
    nlohmann::ordered_json data;
    try {
      data = nlohmann::ordered_json::parse(resp.body);
    } catch (const nlohmann::json::exception& e) {
      logger.error(std::string("JSON parse error in downloaded data: ") + e.what());
      return std::nullopt;
    }
    if (!data.is_array()) {
      logger.error("Unexpected error during download: the dataset is not a JSON list");
      return std::nullopt;
    }
    logger.info("Downloaded " + std::to_string(data.size()) + " records from " + url);
    return data;
  } catch (const std::exception& e) {
    logger.error(std::string("Unexpected error during download: ") + e.what());
    return std::nullopt;
  }
}

void write_exclusion_cache(const std::string& path, const nlohmann::ordered_json& dataset) {
  PyDumpOptions opts;
  opts.ensure_ascii = false;
  opts.indent = 2;
  atomic_write_file(path, py_dumps(dataset, opts));
}

void ensure_exclusion_table(SqlConnection& conn) {
  // CREATE TABLE IF NOT EXISTS leaves an existing older table as it is, which is why duty_rate is
  // probed and added separately below.
  conn.exec(
      "CREATE TABLE IF NOT EXISTS section301_exclusions ("
      "id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "hts_code TEXT NOT NULL, "
      "hts_code_normalized TEXT NOT NULL, "
      "ch99_heading TEXT NOT NULL DEFAULT '9903.88.69', "
      "product_description TEXT NOT NULL, "
      "list_number INTEGER, "
      "us_note TEXT, "
      "status TEXT NOT NULL DEFAULT 'active', "
      "effective_date TEXT, "
      "expires_at TEXT NOT NULL, "
      "source_fr_doc TEXT, "
      "source_fr_citation TEXT, "
      "duty_rate REAL NOT NULL DEFAULT 0.25, "
      "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
      "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);"
      "CREATE INDEX IF NOT EXISTS idx_exclusions_hts ON section301_exclusions(hts_code_normalized);"
      "CREATE INDEX IF NOT EXISTS idx_exclusions_status ON section301_exclusions(status);"
      "CREATE INDEX IF NOT EXISTS idx_exclusions_expires ON section301_exclusions(expires_at);");
  bool has_duty_rate = false;
  auto& info = conn.prepare("PRAGMA table_info(section301_exclusions)");
  while (info.step())
    has_duty_rate = has_duty_rate || info.get_text(1) == "duty_rate";
  info.reset();
  if (!has_duty_rate) {
    // SQLite accepts a NOT NULL added column only with a non-null default; 0.25 fills every
    // existing row.
    conn.exec("ALTER TABLE section301_exclusions ADD COLUMN duty_rate REAL NOT NULL DEFAULT 0.25");
  }
}

int replace_exclusions(SqlConnection& conn, const std::vector<ExclusionRecord>& records) {
  // The DELETE and all inserts share this transaction, committed only after the last row.
  Transaction tx(conn, true);
  conn.exec("DELETE FROM section301_exclusions");
  auto& insert = conn.prepare(
      "INSERT INTO section301_exclusions (hts_code, hts_code_normalized, ch99_heading, product_description, "
      "list_number, us_note, status, effective_date, expires_at, source_fr_doc, source_fr_citation, duty_rate, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)");
  int count = 0;
  for (const auto& r : records) {
    insert.reset();
    insert.bind_all(r.hts_code, r.hts_code_normalized, r.ch99_heading, r.product_description);
    // list_number keeps its JSON type: 3 binds as an integer, 3.5 as a real, "3" as text, and
    // null, booleans or objects bind as NULL.
    if (r.list_number.is_number_integer())
      insert.bind(5, r.list_number.get<int64_t>());
    else if (r.list_number.is_number())
      insert.bind(5, r.list_number.get<double>());
    else if (r.list_number.is_string())
      insert.bind(5, r.list_number.get<std::string>());
    else
      insert.bind(5, nullptr);
    insert.bind(6, r.us_note).bind(7, r.status).bind(8, r.effective_date).bind(9, r.expires_at);
    insert.bind(10, r.source_fr_doc).bind(11, r.source_fr_citation).bind(12, r.duty_rate);
    insert.run();
    ++count;
  }
  tx.commit();
  return count;
}

bool build_exclusion_database(bool force_update, const std::optional<std::string>& db_path, bool bootstrap_only) {
  std::string target_db, cache_path, key;
  fs::path data_dir;
  std::optional<nlohmann::ordered_json> dataset;
  try {
    nlohmann::json settings = load_builder_settings();
    key = setting_text(settings, "db_password", "");
    const std::string url = exclusion_data_url(settings);
    const fs::path root = _get_resource_root();
    if (db_path && !db_path->empty()) {
      target_db = *db_path;
    } else {
      // A relative configured path is resolved against the resource root, so "data/customs.db"
      // becomes <root>/data/customs.db; an explicit db_path argument is used as given.
      fs::path p = setting_text(settings, "db_path", "data/customs.db");
      target_db = (p.is_absolute() ? p : root / p).string();
    }
    // Bootstrap runs keep the cache under the resource root's data folder; run-time refreshes use
    // the per-user app data folder.
    data_dir = bootstrap_only ? root / "data" : fs::path(get_app_data_dir());
    cache_path = (data_dir / EXCLUSION_CACHE_FILE).string();

    // The network is used only when forced or when no cache exists yet; a failed cache write is
    // only a warning and the downloaded data is still used.
    if (force_update || !fs::exists(cache_path)) {
      dataset = download_exclusion_data(url);
      if (dataset) {
        try {
          fs::create_directories(data_dir);
          write_exclusion_cache(cache_path, *dataset);
          logger.info("Saved " + std::to_string(dataset->size()) + " records to cache: " + cache_path);
        } catch (const std::exception& e) {
          logger.warning(std::string("Failed to write cache file: ") + e.what());
        }
      }
    }
  } catch (const std::exception& e) {
    logger.error(std::string("Unexpected error preparing the exclusion refresh: ") + e.what());
    return false;
  }
  // A skipped or failed download falls back to the cache, so a forced refresh that cannot reach
  // the server still rebuilds from the last saved copy.
  if (!dataset) dataset = read_cache(cache_path);
  if (!dataset) {
    logger.error("No exclusion data available — download failed and no cache found.");
    return false;
  }

  std::vector<ExclusionRecord> records = _parse_records(*dataset);
  // Parsing and validation happen before any database is opened, so a rejected payload leaves the
  // existing table untouched.
  if (records.empty()) {
    logger.error("No valid exclusion records found in data.");
    return false;
  }
  if (auto reason = _validate_records(records)) {
    logger.error("Refusing to refresh exclusion table — payload failed validation (" + *reason +
                 "); existing data kept.");
    return false;
  }
  logger.info("Parsed " + std::to_string(records.size()) + " valid exclusion records.");

  std::unique_ptr<SqlConnection> conn;
  try {
    fs::create_directories(data_dir);
    fs::path parent = fs::path(target_db).parent_path();
    if (!parent.empty()) fs::create_directories(parent);
    // Bootstrap builds, and builds without SQLCipher, open through open_bundle_db; otherwise the
    // per-user database is opened encrypted. Both use the db_password setting.
    conn = bootstrap_only || !_HAS_SQLCIPHER ? open_bundle_db(target_db, key) : open_encrypted_db(target_db, key);
    conn->exec("PRAGMA journal_mode=WAL");
  } catch (const std::exception& e) {
    logger.error(std::string("Database connection failed: ") + e.what());
    return false;
  }
  try {
    ensure_exclusion_table(*conn);
  } catch (const std::exception& e) {
    logger.error(std::string("Failed to create table: ") + e.what());
    return false;
  }
  const std::string db_name = fs::path(target_db).filename().string();
  int written = 0;
  try {
    written = replace_exclusions(*conn, records);
    logger.info("Inserted/updated " + std::to_string(written) + " exclusion records into " + db_name + ".");
  } catch (const std::exception& e) {
    logger.error(std::string("Database write error — rolling back: ") + e.what());
    return false;
  }
  try {
    // Runs only after the rows are committed, so a failure here warns and the function still
    // returns true.
    const std::string now = utc_now_text();
    Transaction tx(*conn);
    conn->exec("CREATE TABLE IF NOT EXISTS system_config (config_key TEXT PRIMARY KEY, config_val TEXT)");
    auto& put = conn->prepare("INSERT OR REPLACE INTO system_config (config_key, config_val) VALUES (?, ?)");
    put.bind_all("exclusion_list_updated", now).run();
    put.reset().bind_all("exclusion_list_count", std::to_string(written)).run();
    tx.commit();
    logger.info("Updated system_config: exclusion_list_updated=" + now +
                ", exclusion_list_count=" + std::to_string(written));
  } catch (const std::exception& e) {
    logger.warning(std::string("Failed to update system_config metadata: ") + e.what());
  }
  conn.reset();
  logger.info("Section 301 exclusion database build complete — " + std::to_string(written) + " active exclusions.");
  return true;
}

ExclusionBuilder default_exclusion_builder() {
  // The builder takes a plain string; an empty one reaches the db_path check, is treated as absent
  // there, and selects the settings path.
  return [](bool force_update, const std::string& db_path, bool bootstrap_only) {
    return build_exclusion_database(force_update, db_path, bootstrap_only);
  };
}
