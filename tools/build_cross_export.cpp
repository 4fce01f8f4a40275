// build_cross_export: turns CROSS search metadata (JSON Lines) into the CDN file
// "cross_rulings_export.json".
//
//   build_cross_export [-o OUTPUT] INPUT.jsonl [INPUT.jsonl ...]
//
// Several inputs are merged into one list (a ruling number that appears again is merged into its
// first entry). The output is written to a temporary file and renamed into place, so a failed run
// leaves the previous export untouched. Exit status 0 on success, 1 on any error.
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "cross_export.h"

int main(int argc, char** argv) {
  std::string output = "cross_rulings_export.json";
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-o" || a == "--output") && i + 1 < argc) {
      output = argv[++i];
    } else if (a == "-h" || a == "--help") {
      std::cout << "usage: build_cross_export [-o OUTPUT] INPUT.jsonl [INPUT.jsonl ...]\n";
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      std::cerr << "[ERROR] Unknown option: " << a << "\n";
      return 1;
    } else {
      inputs.push_back(a);
    }
  }
  if (inputs.empty()) {
    std::cerr << "usage: build_cross_export [-o OUTPUT] INPUT.jsonl [INPUT.jsonl ...]\n";
    return 1;
  }

  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  CrossExportReport report;
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::cerr << "[ERROR] Cannot open " << path << "\n";
      return 1;
    }
    std::string error;
    if (!append_cross_jsonl(in, list, &report, &error)) {
      std::cerr << "[ERROR] " << path << ": " << error << "\n";
      return 1;
    }
  }
  std::string error;
  if (!write_cross_export(output, list, &error)) {
    std::cerr << "[ERROR] Cannot write " << output << ": " << error << "\n";
    return 1;
  }
  std::cout << "[OK] " << report.rulings << " rulings with " << report.codes << " code links written to " << output
            << "\n";
  if (report.skipped_no_number)
    std::cout << "[INFO] Skipped " << report.skipped_no_number << " lines without a ruling number\n";
  if (report.merged_duplicates) std::cout << "[INFO] Merged " << report.merged_duplicates << " repeated rulings\n";
  if (report.codes_dropped)
    std::cout << "[INFO] Dropped " << report.codes_dropped << " cited codes shorter than 6 digits\n";
  if (report.dates_unrecognised)
    std::cout << "[WARN] Kept " << report.dates_unrecognised << " ruling dates in an unrecognised form\n";
  return 0;
}
