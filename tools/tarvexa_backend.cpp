// tarvexa-backend: our backend service (model proxy, offline engine, update manifest, download CDN).
//
//   tarvexa-backend [--config FILE] [--host ADDR] [--port N] [--port-file FILE] [--cdn-dir DIR]
//                   [--manifest FILE] [--catalog FILE] [--exclusions FILE] [--usage-db FILE]
//                   [--upstream URL] [--api-key-env NAME] [--allowance N]
//   tarvexa-backend --extract FILE [--catalog FILE] [--exclusions FILE]
//
// Without a key in the environment variable named by --api-key-env (default GEMINI_API_KEY) the
// offline engine answers; with one, generation and embedding requests go to --upstream. Port 0
// picks a free port; --port-file receives the port actually bound. SIGINT/SIGTERM stop it cleanly.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "backend_service.h"
#include "invoice_text.h"
#include "log.h"
#include "offline_extraction.h"

namespace fs = std::filesystem;

namespace {

std::string resource_root() {
  if (const char* r = std::getenv("TARVEXA_RESOURCE_ROOT"); r && *r) return r;
  return TARVEXA_SOURCE_DIR;
}

int usage(const char* msg) {
  std::cerr << "tarvexa-backend: " << msg << "\n"
            << "usage: tarvexa-backend [--config FILE] [--host ADDR] [--port N] [--port-file FILE] [--cdn-dir DIR]\n"
            << "         [--manifest FILE] [--catalog FILE] [--exclusions FILE] [--usage-db FILE] [--upstream URL]\n"
            << "         [--api-key-env NAME] [--allowance N]\n"
            << "       tarvexa-backend --extract FILE [--catalog FILE] [--exclusions FILE]\n";
  return 2;
}

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Prints the offline engine's invoice record for one file (a maker's diagnostic).
int extract_file(const backend::BackendOptions& opt, const std::string& path) {
  std::string bytes = read_all(path);
  if (bytes.empty()) {
    std::cerr << "cannot read " << path << "\n";
    return 1;
  }
  std::shared_ptr<backend_catalog::CatalogMatcher> matcher;
  if (!opt.catalog_path.empty()) {
    auto r = backend_catalog::read_catalog_file(opt.catalog_path);
    if (r.ok)
      matcher = std::make_shared<backend_catalog::CatalogMatcher>(std::move(r.lines), opt.matcher_dim);
    else
      std::cerr << "catalog not loaded: " << r.error << "\n";
  }
  offline_extraction::ExclusionSet ex;
  if (!opt.exclusions_file.empty()) ex = offline_extraction::ExclusionSet::from_file(opt.exclusions_file, "0000-00-00");
  offline_extraction::Context ctx{matcher.get(), opt.exclusions_file.empty() ? nullptr : &ex};
  nlohmann::ordered_json inv;
  std::string lower = path;
  for (auto& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.size() > 4 && lower.substr(lower.size() - 4) == ".csv") {
    inv = offline_extraction::extract_from_csv(bytes, ctx);
  } else {
    auto t = invoice_text::looks_like_pdf(bytes) ? invoice_text::pdf_text(bytes) : invoice_text::image_text(bytes);
    if (!t.ok) {
      std::cerr << t.error << "\n";
      return 1;
    }
    inv = offline_extraction::extract_from_text(t.text(), ctx);
  }
  std::cout << inv.dump(2) << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  logging::setup();
  Logger log("tarvexa_backend");
  backend::BackendOptions opt;
  std::string root = resource_root();
  opt.cdn_dir = (fs::path(root) / "data" / "cdn").string();
  opt.usage_db = (fs::path(root) / "data" / "backend" / "usage.db").string();
  if (fs::exists(fs::path(root) / "data" / "hts_data.csv"))
    opt.catalog_path = (fs::path(root) / "data" / "hts_data.csv").string();
  std::string key_env = "GEMINI_API_KEY", port_file, extract;

  // --config first, so that the other options override it.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--config") {
      std::string err;
      if (!backend::load_options_file(argv[i + 1], opt, err)) return usage(err.c_str());
    }
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage(("missing value after " + a).c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--config")
      next();
    else if (a == "--host")
      opt.host = next();
    else if (a == "--port")
      opt.port = std::atoi(next().c_str());
    else if (a == "--port-file")
      port_file = next();
    else if (a == "--cdn-dir")
      opt.cdn_dir = next();
    else if (a == "--manifest")
      opt.manifest_file = next();
    else if (a == "--catalog")
      opt.catalog_path = next();
    else if (a == "--exclusions")
      opt.exclusions_file = next();
    else if (a == "--usage-db")
      opt.usage_db = next();
    else if (a == "--upstream")
      opt.upstream_url = next();
    else if (a == "--api-key-env")
      key_env = next();
    else if (a == "--allowance")
      opt.monthly_document_allowance = std::atoi(next().c_str());
    else if (a == "--extract")
      extract = next();
    else if (a == "--help" || a == "-h")
      return usage("help");
    else
      return usage(("unknown option " + a).c_str());
  }
  if (const char* k = std::getenv(key_env.c_str()); k && *k) opt.api_key = k;
  if (!extract.empty()) return extract_file(opt, extract);

  // Signals are taken by one waiting thread, which stops the server.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  backend::BackendService service(opt);
  httplib::Server server;
  service.register_routes(server);
  int port = opt.port;
  if (port == 0) {
    port = server.bind_to_any_port(opt.host);
  } else if (!server.bind_to_port(opt.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    log.error("Cannot listen on " + opt.host + ":" + std::to_string(opt.port));
    return 1;
  }
  if (!port_file.empty()) {
    std::string tmp = port_file + ".tmp";
    std::ofstream(tmp) << port << "\n";
    fs::rename(tmp, port_file);
  }
  log.info("Listening on http://" + opt.host + ":" + std::to_string(port) + " (CDN " + opt.cdn_dir + ")");
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&set, &sig);
    Logger("tarvexa_backend").info("Stopping on signal " + std::to_string(sig));
    server.stop();
  });
  bool ok = server.listen_after_bind();
  if (stopper.joinable()) {
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
  }
  return ok ? 0 : 1;
}
