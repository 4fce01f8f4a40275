// build_index: the maker's semantic index build.
//
//   build_index --catalog FILE [--cdn-dir DIR] [--backend URL] [--dim N] [--model NAME] [--hwid HEX]
//               [--db-key-env NAME]
//
// Reads the catalog (a USITC CSV or JSON export, gzipped or not, or a database with `hts_catalog`),
// embeds every 10-digit line with its full heading path through the backend's /api/embed and
// writes hts_embeddings.npy and hts_embedding_meta.json into the CDN directory. Without --backend
// it starts our backend in-process on a free loopback port (offline engine, or the model service
// when GEMINI_API_KEY is set) and embeds through that.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "backend_catalog.h"
#include "backend_index.h"
#include "backend_service.h"
#include "log.h"

namespace fs = std::filesystem;

static int usage(const std::string& msg) {
  std::cerr << "build_index: " << msg << "\n"
            << "usage: build_index --catalog FILE [--cdn-dir DIR] [--backend URL] [--dim N] [--model NAME]"
               " [--hwid HEX] [--db-key-env NAME]\n";
  return 2;
}

int main(int argc, char** argv) {
  logging::setup();
  Logger log("build_index");
  std::string catalog, backend_url, key_env;
  const char* root = std::getenv("TARVEXA_RESOURCE_ROOT");
  backend_index::BuildOptions o;
  o.out_dir = (fs::path(root && *root ? root : TARVEXA_SOURCE_DIR) / "data" / "cdn").string();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage("missing value after " + a);
    std::string v = argv[++i];
    if (a == "--catalog")
      catalog = v;
    else if (a == "--cdn-dir")
      o.out_dir = v;
    else if (a == "--backend")
      backend_url = v;
    else if (a == "--dim")
      o.dim = std::atoi(v.c_str());
    else if (a == "--model")
      o.model = v;
    else if (a == "--hwid")
      o.hwid = v;
    else if (a == "--db-key-env")
      key_env = v;
    else
      return usage("unknown option " + a);
  }
  if (catalog.empty()) return usage("--catalog is required");
  if (!backend::valid_hwid(o.hwid)) return usage("--hwid must be 16 lowercase hexadecimal characters");
  std::string db_key;
  if (!key_env.empty()) {
    const char* k = std::getenv(key_env.c_str());
    db_key = k ? k : "";
  }

  auto t0 = std::chrono::steady_clock::now();
  auto cat = backend_catalog::read_catalog_file(catalog, db_key);
  if (!cat.ok) {
    log.error("Catalog unreadable: " + cat.error);
    return 1;
  }
  log.info("Catalog read: " + std::to_string(cat.lines.size()) + " lines from " + catalog);

  std::unique_ptr<backend::BackendService> service;
  std::unique_ptr<httplib::Server> server;
  std::thread server_thread;
  if (backend_url.empty()) {
    backend::BackendOptions bo;
    bo.preload_catalog = false;
    if (const char* k = std::getenv("GEMINI_API_KEY"); k && *k) bo.api_key = k;
    service = std::make_unique<backend::BackendService>(bo);
    server = std::make_unique<httplib::Server>();
    service->register_routes(*server);
    server->set_logger([](const httplib::Request&, const httplib::Response&) {});
    int port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      log.error("Cannot start the in-process backend");
      return 1;
    }
    server_thread = std::thread([&] { server->listen_after_bind(); });
    backend_url = "http://127.0.0.1:" + std::to_string(port);
    log.info("In-process backend on " + backend_url);
  }
  size_t last_pct = 0;
  o.backend_url = backend_url;
  o.progress = [&](size_t done, size_t total) {
    size_t pct = done * 100 / total;
    if (pct >= last_pct + 10 || done == total) {
      last_pct = pct;
      log.info("Embedded " + std::to_string(done) + "/" + std::to_string(total));
    }
  };
  auto res = backend_index::build_index(cat.lines, o);
  if (server) {
    server->stop();
    server_thread.join();
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!res.ok) {
    log.error("Index build failed: " + res.error);
    return 1;
  }
  std::cout << "count=" << res.count << " dim=" << o.dim << " model=" << res.model << " bytes=" << res.vector_bytes
            << " sha256=" << res.sha256 << " seconds=" << secs << " dir=" << o.out_dir << std::endl;
  return 0;
}
