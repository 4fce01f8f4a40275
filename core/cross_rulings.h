// The local index of CBP CROSS rulings: rulings in `cbp_rulings`, the codes each one cites
// (normalised digits) in `cbp_ruling_hts`. Filled from the CDN export by ensure_cross_rulings
// (index_download.h); read by verification and the Agent Console.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite_db.h"

class DatabaseCore;

// A ruling as the lookups return it.
struct RulingRecord {
  std::string ruling_number;
  std::string collection;
  std::string subject;
  std::string ruling_date;
  std::string status;
};

// The decimal digits of a code in any notation, at most the first 10 ("8504.40.95" -> "85044095").
std::string normalize_code(std::string_view code);
// The same for a JSON value: a string as it stands, a number as its JSON text, null gives "".
std::string normalize_code_value(const nlohmann::json& value);

// Inserts each ruling of the export list, or updates its four columns when the number exists, and
// links its cited codes (>= 6 digits). One transaction: any error rolls everything back, logs
// "CBP ruling save failed: ..." and returns 0. Returns the number of rulings written.
int save_rulings(SqlConnection& conn, const nlohmann::json& rulings);
int save_rulings(DatabaseCore& db, const nlohmann::json& rulings);

// Active rulings that cite any code under the code's 6-digit subheading, newest first (a ruling
// citing several such codes appears once per code). Fewer than 6 digits: empty. SQL errors
// propagate (DbError).
std::vector<RulingRecord> find_active_rulings(SqlConnection& conn, std::string_view code, int limit = 5);
std::vector<RulingRecord> find_active_rulings(DatabaseCore& db, std::string_view code, int limit = 5);

// Number of links of active rulings to exactly this normalised code. Fewer than 6 digits: 0. SQL
// errors propagate (DbError).
int64_t exact_ruling_count(SqlConnection& conn, std::string_view code);
int64_t exact_ruling_count(DatabaseCore& db, std::string_view code);

// The ruling as a JSON object with the five record keys.
nlohmann::json ruling_to_json(const RulingRecord& r);
