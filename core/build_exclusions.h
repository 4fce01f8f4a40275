// The Section 301 exclusion refresh: download the maker's dataset, keep a local copy, validate it
// and replace the contents of `section301_exclusions` in one transaction.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "exclusion_records.h"
#include "index_download.h"
#include "sqlite_db.h"

// The dataset's file name on the maker's download CDN (DEFAULT_INDEX_URL).
inline constexpr const char* EXCLUSION_DATASET_FILE = "section301_exclusions.json";
inline constexpr const char* EXCLUSION_CACHE_FILE = "exclusion_cache.json";
inline constexpr const char* EXCLUSION_USER_AGENT = "TarvexaExclusionBuilder/2.0 (Windows NT 10.0; Win64; x64)";

// The dataset URL: the `exclusion_data_url` setting when it is a non-empty text, else the CDN base
// URL followed by "/section301_exclusions.json".
std::string exclusion_data_url(const nlohmann::json& settings);

// GETs and parses the dataset (a JSON list); nullopt on any failure (logged).
std::optional<nlohmann::ordered_json> download_exclusion_data(const std::string& url);

// Writes the dataset as two-space-indented UTF-8 JSON (non-ASCII unescaped), atomically.
// Raises std::runtime_error on a file error.
void write_exclusion_cache(const std::string& path, const nlohmann::ordered_json& dataset);

// Creates `section301_exclusions` and its indexes when missing and adds `duty_rate` to an older
// table. Errors propagate.
void ensure_exclusion_table(SqlConnection& conn);

// Deletes every row and inserts `records` in one transaction; returns the number written.
// Errors roll back and propagate.
int replace_exclusions(SqlConnection& conn, const std::vector<ExclusionRecord>& records);

// The refresh. Bootstrap mode fills the seed database with the bootstrap key; run-time mode the
// per-user database. True when the table was refreshed; every failure is logged and returns false.
bool build_exclusion_database(bool force_update = false, const std::optional<std::string>& db_path = std::nullopt,
                              bool bootstrap_only = true);
