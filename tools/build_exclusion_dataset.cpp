// The maker's converter: reads the USITC text of HTSUS Chapter 99 and writes the Section 301
// exclusion dataset (section301_exclusions.json) that the CDN serves and build_exclusions reads.
#include <filesystem>
#include <iostream>
#include <string>

#include "exclusion_dataset.h"
#include "install_key.h"
#include "pyjson.h"

namespace fs = std::filesystem;

// Returns 0 after the dataset is written, 1 if reading, extraction or writing throws, and 2 for an
// argument it does not recognise.
int main(int argc, char** argv) {
  // The default input sits in a shared data folder beside the source directory; lexically_normal
  // folds the ".." so the usage text shows a plain path.
  std::string input =
      (fs::path(TARVEXA_SOURCE_DIR) / ".." / "shared" / "data" / "section301" / "chapter99_2026_rev_6.txt.gz")
          .lexically_normal()
          .string();
  std::string output = "section301_exclusions.json";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // The i + 1 < argc test means a trailing --input or --output with no value falls through to
    // the usage branch.
    if (arg == "--input" && i + 1 < argc) {
      input = argv[++i];
    } else if (arg == "--output" && i + 1 < argc) {
      output = argv[++i];
    } else {
      std::cerr << "Usage: build_exclusion_dataset [--input CHAPTER99_TEXT[.gz]] [--output FILE]\n"
                   "  --input   USITC Chapter 99 text, Latin-1 or UTF-8, plain or gzip (default: "
                << input
                << ")\n"
                   "  --output  dataset to write (default: section301_exclusions.json)\n";
      // Help exits with 0; any other unmatched argument, including a value-less --input or
      // --output, exits with 2.
      return arg == "-h" || arg == "--help" ? 0 : 2;
    }
  }
  try {
    // Both reading and extraction can throw, and the catch below turns that into exit status 1.
    Chapter99Exclusions result = extract_chapter99_exclusions(read_chapter99_text(input));
    // Warnings go to stderr while the per-heading summary goes to stdout, so the summary can be
    // captured on its own.
    for (const auto& w : result.warnings)
      std::cerr << "WARNING: " << w << "\n";
    for (const auto& h : result.headings) {
      std::cout << "Heading " << h.heading << " (U.S. note 20(" << h.subdivision << ")): " << h.effective_date << " to "
                << h.expires_at << "\n";
    }
    // The file keeps non-ASCII characters as they are and is indented by two spaces.
    PyDumpOptions opts;
    opts.ensure_ascii = false;
    opts.indent = 2;
    atomic_write_file(output, py_dumps(result.dataset, opts));
    // The record count leaves out one element of the dataset, so a dataset of 41 elements reports
    // 40 records.
    std::cout << "Wrote " << result.dataset.size() - 1 << " exclusion records (" << result.entries
              << " numbered entries) to " << output << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << "\n";
    return 1;
  }
}
