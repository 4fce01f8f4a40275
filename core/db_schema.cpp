/*
 * Creates the runtime tables and indexes with one idempotent script, then brings older databases
 * up to date by adding the columns that the script defines but an existing table lacks. CREATE
 * TABLE IF NOT EXISTS leaves a table that already exists untouched, so add_missing is the only
 * path by which newer columns reach databases created before them. The migration ends with a
 * commit on the connection.
 */
#include "db_schema.h"

#include <algorithm>
#include <utility>
#include <vector>

// The whole script is handed to one exec call; every statement uses IF NOT EXISTS, so running it
// on an existing database adds only the absent tables and indexes. A column added to an existing
// table here reaches older databases only if it is also listed in create_and_migrate_schema.
const char* const RUNTIME_SCHEMA_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS invoices (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    filename TEXT NOT NULL,
    file_path TEXT NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS system_config (
    config_key TEXT PRIMARY KEY,
    config_val TEXT
);
CREATE TABLE IF NOT EXISTS parsed_invoices (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    filename TEXT UNIQUE,
    invoice_number TEXT,
    vendor TEXT,
    total_amount TEXT,
    currency TEXT,
    invoice_date TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS parsed_items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    invoice_id INTEGER,
    description TEXT,
    hs_code TEXT,
    qty TEXT,
    unit_price TEXT,
    amount TEXT,
    exclusion_eligible INTEGER DEFAULT 0,
    exclusion_confidence INTEGER,
    exclusion_reasoning TEXT,
    exclusion_estimated_savings_pct REAL,
    ai_confidence INTEGER,
    ai_candidates TEXT,
    confirmed_hs_code TEXT,
    confirmed_duty TEXT,
    confirmed_at TIMESTAMP,
    confirmation_source TEXT,
    verify_score INTEGER,
    verify_evidence TEXT,
    FOREIGN KEY(invoice_id) REFERENCES parsed_invoices(id)
);
CREATE TABLE IF NOT EXISTS section301_exclusions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    hts_code TEXT NOT NULL,
    hts_code_normalized TEXT NOT NULL,
    ch99_heading TEXT NOT NULL DEFAULT '9903.88.69',
    product_description TEXT NOT NULL,
    list_number INTEGER,
    us_note TEXT,
    status TEXT NOT NULL DEFAULT 'active',
    effective_date TEXT,
    expires_at TEXT NOT NULL,
    source_fr_doc TEXT,
    source_fr_citation TEXT,
    duty_rate REAL NOT NULL DEFAULT 0.25,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_exclusions_hts ON section301_exclusions(hts_code_normalized);
CREATE INDEX IF NOT EXISTS idx_exclusions_status ON section301_exclusions(status);
CREATE INDEX IF NOT EXISTS idx_exclusions_expires ON section301_exclusions(expires_at);
CREATE TABLE IF NOT EXISTS cbp_rulings (
    ruling_number TEXT PRIMARY KEY,
    collection TEXT,
    subject TEXT,
    ruling_date TEXT,
    status TEXT DEFAULT 'active',
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS cbp_ruling_hts (
    ruling_number TEXT NOT NULL,
    hts_code_normalized TEXT NOT NULL,
    PRIMARY KEY (ruling_number, hts_code_normalized)
);
CREATE INDEX IF NOT EXISTS idx_cbp_ruling_hts_code ON cbp_ruling_hts(hts_code_normalized);
CREATE INDEX IF NOT EXISTS idx_cbp_rulings_status ON cbp_rulings(status);
CREATE TABLE IF NOT EXISTS confirmed_examples (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    description TEXT NOT NULL,
    hts_code TEXT NOT NULL,
    hts6 TEXT NOT NULL,
    embedding BLOB,
    dim INTEGER,
    source TEXT NOT NULL DEFAULT 'BROKER_MANUAL',
    confirmed_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_confirmed_examples_hts6 ON confirmed_examples(hts6);
)SQL";

namespace {

// Adds, in the given order, each listed column that the table does not already have; columns that
// are present are left as they are, whatever their definition.
void add_missing(SqlConnection& conn, const std::string& table,
                 const std::vector<std::pair<const char*, const char*>>& columns) {
  // The table's columns are read once. Each added name is appended to this list, so a name listed
  // twice in `columns` is added only once instead of making a second ALTER fail.
  std::vector<std::string> have = conn.column_names(table);
  for (const auto& [name, definition] : columns) {
    if (std::find(have.begin(), have.end(), name) != have.end()) continue;
    // The table, column name and definition are concatenated into the statement text rather than
    // bound, because SQLite cannot bind identifiers or type clauses.
    conn.exec("ALTER TABLE " + table + " ADD COLUMN " + name + " " + definition);
    have.emplace_back(name);
  }
}

}  // namespace

// The script runs first so that every table exists before add_missing reads its columns.
void create_and_migrate_schema(SqlConnection& conn) {
  conn.exec(RUNTIME_SCHEMA_SQL);
  // These definitions repeat those in RUNTIME_SCHEMA_SQL, so a migrated table ends up with the
  // same columns as a freshly created one.
  add_missing(conn, "parsed_items",
              {{"exclusion_eligible", "INTEGER DEFAULT 0"},
               {"exclusion_confidence", "INTEGER"},
               {"exclusion_reasoning", "TEXT"},
               {"exclusion_estimated_savings_pct", "REAL"},
               {"confirmation_source", "TEXT"},
               {"verify_score", "INTEGER"},
               {"verify_evidence", "TEXT"}});
  add_missing(conn, "parsed_invoices", {{"invoice_date", "TEXT"}});
  // SQLite accepts an added NOT NULL column only when it has a non-null default, and every
  // existing row takes that default, here 0.25.
  add_missing(conn, "section301_exclusions", {{"duty_rate", "REAL NOT NULL DEFAULT 0.25"}});
  conn.commit();
}
