// Our backend service: /api/gemini, /api/embed, /api/manifest and the download CDN under /cdn/,
// served by cpp-httplib. Without a model key it answers every request with its offline engine
// (hashed embeddings, the offline invoice reader, a similarity reranker and a grounded agent
// planner); with a key it forwards generation and embedding requests to the model service.
// Invoice ("document") calls are counted per installation and calendar month in the service's own
// SQLite database; past the monthly allowance answers carry a top-level `warning`.
#pragma once

// The system cpp-httplib library is built with these; every includer must agree with it.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif
#include <httplib.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace backend {

inline constexpr const char* DEFAULT_LISTEN_HOST = "127.0.0.1";
inline constexpr int DEFAULT_LISTEN_PORT = 8765;
inline constexpr const char* DEFAULT_UPSTREAM_URL = "https://generativelanguage.googleapis.com";
inline constexpr int MAX_EMBED_TEXTS = 100;
inline constexpr const char* OFFLINE_MODEL_VERSION = "tarvexa-offline-1";

struct BackendOptions {
  std::string host = DEFAULT_LISTEN_HOST;
  int port = DEFAULT_LISTEN_PORT;
  std::string cdn_dir;                              // files served under /cdn/ (empty: the CDN answers 404)
  std::string manifest_file;                        // the operator's manifest JSON (empty: /api/manifest answers 503)
  std::string catalog_path;                         // catalog for the offline subheading predictions (CSV, JSON or .db)
  std::string catalog_db_key;                       // SQLCipher key when catalog_path is an encrypted database
  std::string exclusions_file;                      // exclusion dataset (empty: <cdn_dir>/section301_exclusions.json)
  std::string usage_db;                             // fair-use counter database (empty: counts kept in memory only)
  std::string upstream_url = DEFAULT_UPSTREAM_URL;  // model service base URL (proxy mode)
  std::string api_key;                              // model service key; empty = offline engine. Never logged.
  int monthly_document_allowance = 300;
  size_t max_body_bytes = 40u * 1024u * 1024u;  // a 20 MiB file in Base64 plus the instruction
  double upstream_timeout_s = 300.0;
  int matcher_dim = 512;        // dimension of the catalog matcher's vectors
  bool preload_catalog = true;  // build the catalog matcher in the background at start
};

// Loads options from the operator's JSON config (keys as the members above; `api_key_env` names the
// environment variable that holds the key, default "GEMINI_API_KEY"; relative paths are resolved
// against the config file's folder). Returns false with `error` set on an unreadable file.
bool load_options_file(const std::string& path, BackendOptions& options, std::string& error);

class BackendService {
 public:
  explicit BackendService(BackendOptions options);
  ~BackendService();
  BackendService(const BackendService&) = delete;
  BackendService& operator=(const BackendService&) = delete;

  // Registers every route (and the JSON error handler, the body limit) on `server`.
  void register_routes(httplib::Server& server);

  bool proxy_mode() const;
  const BackendOptions& options() const;

  // The endpoints' logic without HTTP, for tests and benchmarks: HTTP status and JSON body text.
  struct Reply {
    int status = 200;
    std::string body;
  };
  Reply handle_gemini(const std::string& body);
  Reply handle_embed(const std::string& body);
  Reply handle_manifest(const std::string& body);

  // Waits until the catalog matcher is built (or failed); true when one is available.
  bool wait_for_catalog();

  // Documents counted for `hwid` in the current UTC month.
  int64_t documents_this_month(const std::string& hwid);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True for 16 lowercase hexadecimal characters.
bool valid_hwid(const std::string& hwid);
// True for a CDN file name: letters, digits, '.', '_', '-', not starting with '.', at most 128.
bool valid_cdn_name(const std::string& name);

}  // namespace backend
