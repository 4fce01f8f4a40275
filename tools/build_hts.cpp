// Stand-alone catalog build: fills `hts_catalog` of the seed database (bootstrap mode) from the
// USITC export. Without --from, the sources are tried in this order: a fresh USITC download (kept
// as data/hts_data.csv), that cached download, the public 2023 export beside the source tree, and
// the small sample catalog data/sample_hts.csv.
#include <filesystem>
#include <iostream>
#include <string>

#include "db_paths.h"
#include "hts_import.h"
#include "log.h"

namespace fs = std::filesystem;

namespace {

void usage() {
  std::cout << "Usage: build_hts [--from FILE] [--db PATH] [--url URL] [--runtime]\n"
               "  --from FILE  read this USITC export (CSV, or JSON / JSON.gz) instead of downloading\n"
               "  --db PATH    database file to fill (default: db_path of config/settings.json,\n"
               "               else data/customs.db under the resource root)\n"
               "  --url URL    CSV export endpoint (default "
            << USITC_CSV_URL
            << ")\n"
               "  --runtime    update the per-user database in place instead of the seed database\n";
}

}  // namespace

int main(int argc, char** argv) {
  logging::setup();
  HtsSourceOptions source;
  std::optional<std::string> db_path;
  bool bootstrap_only = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "Missing value for " << arg << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--from")
      source.from_file = value();
    else if (arg == "--db")
      db_path = value();
    else if (arg == "--url")
      source.url = value();
    else if (arg == "--runtime")
      bootstrap_only = false;
    else if (arg == "-h" || arg == "--help") {
      usage();
      return 0;
    } else {
      std::cerr << "Unknown option: " << arg << "\n";
      usage();
      return 2;
    }
  }
  if (!source.from_file.empty() && !fs::exists(source.from_file)) {
    std::cout << "[FATAL] Source file not found: " << source.from_file << std::endl;
    return 1;
  }
  if (bootstrap_only) {
    const fs::path shared = fs::path(TARVEXA_SOURCE_DIR) / ".." / "shared" / "data" / "hts" / "htsdata.csv";
    source.fallback_files = {shared.lexically_normal().string(),
                             (fs::path(_get_resource_root()) / "data" / "sample_hts.csv").string(),
                             (fs::path(TARVEXA_SOURCE_DIR) / "data" / "sample_hts.csv").string()};
  }
  try {
    return build_hts_database(true, db_path, bootstrap_only, source) ? 0 : 1;
  } catch (const std::exception& e) {
    std::cout << "[FATAL] " << e.what() << std::endl;
    return 1;
  }
}
