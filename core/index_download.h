// Keeps the downloaded reference data current at start-up: the semantic index files
// (ensure_index) and the CROSS rulings export (ensure_cross_rulings), both from the maker's CDN.
// Everything here runs on the start-up background thread; failures are log lines and a
// "failed" status, and never touch what is already installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "sqlite_db.h"

class DatabaseCore;

inline constexpr const char* DEFAULT_INDEX_URL = "http://127.0.0.1:8765/cdn";
inline constexpr const char* VECTORS_NAME = "hts_embeddings.npy";
inline constexpr const char* META_NAME = "hts_embedding_meta.json";
inline constexpr double META_TIMEOUT = 30.0;      // seconds
inline constexpr double VECTORS_TIMEOUT = 600.0;  // seconds
inline constexpr size_t CHUNK_BYTES = 1048576;    // download, write and hashing unit
inline constexpr uint64_t NPY_HEADER_BYTES = 128;

inline constexpr const char* CROSS_NAME = "cross_rulings_export.json";
inline constexpr const char* CROSS_MARKER_NAME = "cross_rulings_version.json";
inline constexpr double CROSS_TIMEOUT = 300.0;  // seconds

inline constexpr const char* CDN_USER_AGENT = "Tarvexa/2.0.0";

// Receives (bytes downloaded so far, total from Content-Length or 0), once per 1 MiB chunk and
// once for the last partial chunk.
using IndexProgress = std::function<void(int64_t done, int64_t total)>;

// Compares the CDN's index metadata with the local copy and, when they differ, downloads the
// vector file into "<vectors>.tmp", checks its size and SHA-256 and renames it into place.
// Returns "ready" (local index current), "updated" or "failed". An empty base URL means the
// default.
std::string ensure_index(const std::string& data_dir, const std::string& base_url = DEFAULT_INDEX_URL,
                         const IndexProgress& progress = {});

// Fetches the CROSS rulings export and imports it into the database when its SHA-256 differs from
// the marker "cross_rulings_version.json" in the data directory (or the rulings table is empty).
// Returns "ready", "updated" or "failed".
std::string ensure_cross_rulings(DatabaseCore& db, const std::string& base_url = DEFAULT_INDEX_URL,
                                 double timeout_s = CROSS_TIMEOUT);
// The same on a given connection, with the marker kept in `data_dir`.
std::string ensure_cross_rulings(SqlConnection& conn, const std::string& data_dir,
                                 const std::string& base_url = DEFAULT_INDEX_URL, double timeout_s = CROSS_TIMEOUT);

// Lower-case hexadecimal SHA-256.
std::string sha256_hex(std::string_view bytes);
