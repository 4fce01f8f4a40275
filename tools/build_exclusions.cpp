// Stand-alone Section 301 exclusion build: downloads the maker's dataset and fills
// `section301_exclusions` of the seed database. Exit status 0 on success, 1 on failure.
#include "build_exclusions.h"

#include <iostream>
#include <optional>
#include <string>

#include "log.h"

namespace {

// Gives the label printed by the sink in main; the return after the switch covers a level value
// outside the four enumerators.
const char* level_name(logging::Level level) {
  switch (level) {
    case logging::Level::Debug:
      return "DEBUG";
    case logging::Level::Info:
      return "INFO";
    case logging::Level::Warning:
      return "WARNING";
    case logging::Level::Error:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace

// Returns 0 when build_exclusion_database reports success and 1 when it does not; help exits with
// 0 and any other unmatched argument with 2.
int main(int argc, char** argv) {
  logging::setup();
  // This command prints its own plain form: "LEVEL: message".
  logging::set_sink([](logging::Level level, const std::string&, const std::string& message, const std::string&) {
    std::cerr << level_name(level) << ": " << message << std::endl;
  });
  std::optional<std::string> db_path;
  // The seed database is filled unless --runtime is given.
  bool bootstrap_only = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A --db with no value after it is not matched here and ends in the usage text.
    if (arg == "--db" && i + 1 < argc) {
      db_path = argv[++i];
    } else if (arg == "--runtime") {
      bootstrap_only = false;
    } else {
      std::cerr << "Usage: build_exclusions [--db PATH] [--runtime]\n"
                   "  --db PATH   database file to fill (default: db_path of config/settings.json,\n"
                   "              else data/customs.db under the resource root)\n"
                   "  --runtime   refresh the per-user database instead of the seed database\n"
                   "The dataset URL is the exclusion_data_url setting (default "
                << DEFAULT_INDEX_URL << "/" << EXCLUSION_DATASET_FILE << ").\n";
      return arg == "-h" || arg == "--help" ? 0 : 2;
    }
  }
  // An empty db_path leaves the choice of database file to build_exclusion_database.
  return build_exclusion_database(true, db_path, bootstrap_only) ? 0 : 1;
}
