/*
 * Tests how the database manager creates, deploys, keys and migrates its encrypted runtime
 * database. StoreTest resets the install around each test and offers two helpers: make_keyed_db
 * writes a keyed database holding one marker row, and opens_with reports whether a key opens a
 * file. The cases run from first-run creation and seed deployment with a bootstrap key, through
 * key fallback and failure, to schema migration, metadata and per-thread connections.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "db_manager.h"
#include "db_paths.h"
#include "install_key.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_install(); }
  void TearDown() override { reset_install(); }

  // Creates an encrypted database at `path` keyed with `key`, holding one marker row.
  static void make_keyed_db(const std::string& path, const std::string& key) {
    // The seed lives under the resource root and the legacy database under the data directory, and
    // neither directory need exist yet.
    fs::create_directories(fs::path(path).parent_path());
    SqlConnection c(path);
    apply_key(c, key);
    c.exec("CREATE TABLE marker (v TEXT); INSERT INTO marker VALUES ('seed-row');");
  }

  // True when `key` opens the file.
  static bool opens_with(const std::string& path, const std::string& key) {
    try {
      // Opened read-only, so probing never alters the file. The schema query forces the key to be
      // used, and any DbError, including one from a wrong key, comes back as false.
      SqlConnection c(path, SQLITE_OPEN_READONLY);
      apply_key(c, key);
      c.query_int("SELECT COUNT(*) FROM sqlite_master");
      return true;
    } catch (const DbError&) {
      return false;
    }
  }

  TempProfile profile;
};

}  // namespace

// The runtime file must not begin with the plain SQLite header, and table names and the stored
// metadata key must not appear in clear text. The secret blob and its backup must be
// byte-identical after the first run.
TEST_F(StoreTest, FirstRunCreatesAnEncryptedRuntimeDatabaseThatReopensWithTheInstallKey) {
  {
    DatabaseManager db;
    db.connect();
    db.initialize_schema();
    EXPECT_EQ(db.data_dir(), profile.data_dir());
    EXPECT_EQ(db.db_path(), profile.data_dir() + "/customs.db");
    db.set_metadata("probe", "value");
  }
  std::string bytes = read_file_bytes(get_db_path());
  ASSERT_GT(bytes.size(), 1000u);
  EXPECT_NE(bytes.substr(0, 16), std::string("SQLite format 3\0", 16));
  for (const char* plain : {"CREATE TABLE", "parsed_items", "system_config", "probe"})
    EXPECT_EQ(bytes.find(plain), std::string::npos) << plain;
  EXPECT_EQ(read_file_bytes(get_blob_path()), read_file_bytes(get_blob_backup_path()));

  // A second manager reading the same metadata shows the key was persisted and reused.
  EXPECT_TRUE(opens_with(get_db_path(), load_secret().db_key));
  EXPECT_FALSE(opens_with(get_db_path(), "wrong"));
  DatabaseManager again;
  EXPECT_EQ(again.get_metadata("probe"), "value");
}

// The bootstrap password contains a single quote, which checks that the key reaches the database
// intact. After deployment the runtime copy opens with the install key and no longer with that
// password, while the seed keeps the bootstrap password.
TEST_F(StoreTest, SeedDatabaseIsDeployedOpenedWithTheBootstrapKeyAndReKeyed) {
  const std::string seed = profile.resource_root() + "/data/customs.db";
  make_keyed_db(seed, "bootstrap-pass'with quote");
  profile.write_settings(R"({"db_password": "bootstrap-pass'with quote"})");
  {
    LogCapture logs;
    DatabaseManager db;
    EXPECT_TRUE(logs.contains("[INFO] core.db_paths: DB deployed to: " + get_db_path()));
    db.initialize_schema();
    EXPECT_EQ(db.connection().query_text("SELECT v FROM marker"), "seed-row");
  }
  EXPECT_FALSE(opens_with(get_db_path(), "bootstrap-pass'with quote"));
  EXPECT_TRUE(opens_with(get_db_path(), load_secret().db_key));
  EXPECT_TRUE(opens_with(seed, "bootstrap-pass'with quote")) << "the seed itself is never changed";
  // Without the bootstrap setting the runtime copy still opens: it carries the install key now.
  profile.write_settings("{}");
  DatabaseManager again;
  EXPECT_EQ(again.connection().query_text("SELECT v FROM marker"), "seed-row");
}

// A runtime file that exists but holds zero bytes counts as absent, so the seed is copied over it.
// Once the file has content, a later start keeps it along with its edits.
TEST_F(StoreTest, DeploymentRules) {
  const std::string seed = profile.resource_root() + "/data/customs.db";
  make_keyed_db(seed, "boot");
  profile.write_settings(R"({"db_password": "boot"})");
  // A 0-byte runtime file is replaced by the seed.
  write_file_bytes(get_db_path(), "");
  {
    DatabaseManager db;
    EXPECT_EQ(db.connection().query_text("SELECT v FROM marker"), "seed-row");
    db.connection().exec("UPDATE marker SET v = 'changed'");
  }
  // An existing non-empty runtime file is never overwritten.
  DatabaseManager again;
  EXPECT_EQ(again.connection().query_text("SELECT v FROM marker"), "changed");
}

// Each case leaves no working key: no bootstrap password, a wrong one, or a runtime file of 4096
// non-database bytes. connect must throw with this fixed message and leave the manager
// disconnected.
TEST_F(StoreTest, KeyResolutionFailuresRaiseInstallKeyError) {
  const std::string seed = profile.resource_root() + "/data/customs.db";
  make_keyed_db(seed, "boot");
  struct Case {
    const char* name;
    const char* settings;
    std::string runtime_bytes;  // empty: deploy the seed
  } cases[] = {{"seed needs a bootstrap key that is not configured", "{}", ""},
               {"wrong bootstrap key", R"({"db_password": "other"})", ""},
               {"runtime file is not a database", R"({"db_password": "boot"})", std::string(4096, 'z')}};
  for (const auto& c : cases) {
    reset_install();
    profile.write_settings(c.settings);
    if (!c.runtime_bytes.empty()) write_file_bytes(get_db_path(), c.runtime_bytes);
    DatabaseManager db;
    try {
      db.connect();
      ADD_FAILURE() << c.name << ": opened";
    } catch (const InstallKeyError& e) {
      EXPECT_STREQ(e.what(), "Database could not be decrypted with any available key") << c.name;
    }
    EXPECT_FALSE(db.is_connected()) << c.name;
  }
}

TEST_F(StoreTest, LegacyMachineKeyOpensAndIsReplacedByTheInstallKey) {
  // _derive_db_key yields the same 64-character key on every call. A database keyed with it still
  // opens, and opening it re-keys the file so that only the install key works afterwards.
  EXPECT_EQ(_derive_db_key().size(), 64u);
  EXPECT_EQ(_derive_db_key(), _derive_db_key());
  make_keyed_db(get_db_path(), _derive_db_key());
  DatabaseManager db;
  EXPECT_EQ(db.connection().query_text("SELECT v FROM marker"), "seed-row");
  EXPECT_FALSE(opens_with(get_db_path(), _derive_db_key()));
  EXPECT_TRUE(opens_with(get_db_path(), load_secret().db_key));
}

// Both malformed text and valid JSON that is not an object are rejected while the manager is
// constructed. Each produces an exception naming settings.json and one error log line.
TEST_F(StoreTest, SettingsFileThatIsNotAJsonObjectIsReportedClearly) {
  for (const char* text : {"{not json", "[1, 2]"}) {
    profile.write_settings(text);
    LogCapture logs;
    try {
      DatabaseManager db;
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("settings.json"), std::string::npos);
    }
    EXPECT_TRUE(logs.contains("[ERROR] core.db_paths: Settings file is not")) << text;
  }
}

// dump renders every schema entry in name order, so a second initialize_schema that created,
// altered or duplicated anything would change the text.
TEST_F(StoreTest, SchemaCreationIsIdempotent) {
  DatabaseManager db;
  db.initialize_schema();
  auto dump = [&] {
    std::string all;
    auto st = db.connection().prepare_once("SELECT type, name, sql FROM sqlite_master ORDER BY name");
    while (st->step())
      all += st->get_text(0) + "|" + st->get_text(1) + "|" + st->get_text(2) + "\n";
    return all;
  };
  std::string before = dump();
  EXPECT_NE(before.find("idx_confirmed_examples_hts6"), std::string::npos);
  db.initialize_schema();
  EXPECT_EQ(dump(), before);
}

// The first manager builds the older table layouts by hand and never runs initialize_schema. The
// second manager's initialize_schema appends seven parsed_items columns in a fixed order and
// invoice_date to parsed_invoices. Old rows keep their values and get 0 for exclusion_eligible and
// 0.25 for duty_rate.
TEST_F(StoreTest, OlderTablesGainMigratedColumnsAndKeepTheirRows) {
  {
    DatabaseManager db;
    db.connection().exec(R"SQL(
      CREATE TABLE parsed_invoices (id INTEGER PRIMARY KEY AUTOINCREMENT, filename TEXT UNIQUE,
        invoice_number TEXT, vendor TEXT, total_amount TEXT, currency TEXT,
        created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);
      CREATE TABLE parsed_items (id INTEGER PRIMARY KEY AUTOINCREMENT, invoice_id INTEGER, description TEXT,
        hs_code TEXT, qty TEXT, unit_price TEXT, amount TEXT, ai_confidence INTEGER, ai_candidates TEXT,
        confirmed_hs_code TEXT, confirmed_duty TEXT, confirmed_at TIMESTAMP);
      CREATE TABLE section301_exclusions (id INTEGER PRIMARY KEY AUTOINCREMENT, hts_code TEXT NOT NULL,
        hts_code_normalized TEXT NOT NULL, ch99_heading TEXT NOT NULL DEFAULT '9903.88.69',
        product_description TEXT NOT NULL, list_number INTEGER, us_note TEXT,
        status TEXT NOT NULL DEFAULT 'active', effective_date TEXT, expires_at TEXT NOT NULL,
        source_fr_doc TEXT, source_fr_citation TEXT, created_at TIMESTAMP, updated_at TIMESTAMP);
      INSERT INTO parsed_invoices (filename) VALUES ('old.pdf');
      INSERT INTO parsed_items (invoice_id, description, confirmed_hs_code) VALUES (1, 'Chair', '9401300010');
      INSERT INTO section301_exclusions (hts_code, hts_code_normalized, product_description, expires_at)
        VALUES ('8501.10.40', '85011040', 'Motors', '2026-11-09');
    )SQL");
  }
  DatabaseManager db;
  db.initialize_schema();
  auto& c = db.connection();
  auto items = c.column_names("parsed_items");
  std::vector<std::string> tail(items.end() - 7, items.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"exclusion_eligible", "exclusion_confidence", "exclusion_reasoning",
                                            "exclusion_estimated_savings_pct", "confirmation_source", "verify_score",
                                            "verify_evidence"}));
  EXPECT_EQ(c.column_names("parsed_invoices").back(), "invoice_date");
  EXPECT_EQ(
      c.query_text("SELECT description || '/' || confirmed_hs_code || '/' || exclusion_eligible FROM parsed_items"),
      "Chair/9401300010/0");
  EXPECT_EQ(c.query_text("SELECT duty_rate FROM section301_exclusions"), "0.25");
}

// A missing key yields the given default, or empty text when none is given. set_metadata replaces
// rather than appends, leaving a single system_config row.
TEST_F(StoreTest, MetadataReadsDefaultAndReplaces) {
  DatabaseManager db;
  db.initialize_schema();
  EXPECT_EQ(db.get_metadata("db_version", "1.0.0"), "1.0.0");
  EXPECT_EQ(db.get_metadata("db_version"), "");
  db.set_metadata("db_version", "2024.1");
  db.set_metadata("db_version", "2025.3");
  EXPECT_EQ(db.get_metadata("db_version", "1.0.0"), "2025.3");
  EXPECT_EQ(db.connection().query_int("SELECT COUNT(*) FROM system_config"), 1);
}

// connection() gives each thread its own SqlConnection. close() on the main thread shuts only that
// thread's connection, so the worker, waiting on closed, still reads metadata afterwards. The main
// thread's next call reopens lazily.
TEST_F(StoreTest, EachThreadHasItsOwnConnection) {
  DatabaseManager db;
  db.initialize_schema();
  SqlConnection* mine = &db.connection();
  std::atomic<SqlConnection*> theirs{nullptr};
  std::atomic<bool> closed{false}, still_works{false};
  std::thread t([&] {
    theirs = &db.connection();
    while (!closed)
      std::this_thread::yield();
    still_works = db.is_connected() && db.get_metadata("k", "d") == "d";
  });
  while (!theirs)
    std::this_thread::yield();
  EXPECT_NE(theirs.load(), mine);
  db.close();
  EXPECT_FALSE(db.is_connected());
  closed = true;
  t.join();
  EXPECT_TRUE(still_works);
  EXPECT_EQ(db.get_metadata("k", "again"), "again");  // reopened lazily
}

// The hook records its arguments: force set, the runtime database path, and no bootstrap. Called
// from a worker thread, the refresh closes that thread's connection and leaves the main one open.
// Called from the main thread, it closes the main connection. A false result and a thrown
// exception each become false plus a logged error.
TEST_F(StoreTest, ExclusionRefreshClosesOnlyTheCallingThreadsConnectionAndCallsTheBuilder) {
  DatabaseManager db;
  db.initialize_schema();
  std::vector<std::tuple<bool, std::string, bool>> calls;
  bool answer = true;
  set_exclusion_builder([&](bool force, const std::string& path, bool bootstrap) {
    calls.emplace_back(force, path, bootstrap);
    return answer;
  });
  LogCapture logs;
  bool result = false;
  std::thread t([&] { result = db.update_exclusion_list_from_remote(); });
  t.join();
  EXPECT_TRUE(result);
  EXPECT_TRUE(db.is_connected()) << "the user-interface thread's connection stays open";
  EXPECT_FALSE(logs.contains("DB connection closed"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::make_tuple(true, get_db_path(), false));
  EXPECT_TRUE(logs.contains("[INFO] core.db_manager: Section 301 exclusion list updated successfully."));

  answer = false;
  EXPECT_FALSE(db.update_exclusion_list_from_remote());
  EXPECT_FALSE(db.is_connected()) << "the calling thread's own connection is closed first";
  EXPECT_TRUE(logs.contains("[ERROR] core.db_manager: Section 301 exclusion list update failed."));
  set_exclusion_builder([](bool, const std::string&, bool) -> bool { throw std::runtime_error("boom"); });
  EXPECT_FALSE(db.update_exclusion_list_from_remote());
  EXPECT_TRUE(logs.contains("[ERROR] core.db_manager: Exclusion remote update error: boom"));
  set_exclusion_builder(nullptr);
}
