// Catalog import throughput on the public 2023 USITC export: reading and normalising the CSV,
// copying rates down, and replacing the table in one transaction.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "hts_import.h"

namespace fs = std::filesystem;

namespace {

// Returns "" when the export is missing; both benchmarks treat "" as a reason to skip.
std::string export_path() {
  std::string p = std::string(TARVEXA_SHARED_DATA) + "/hts/htsdata.csv";
  return fs::exists(p) ? p : std::string();
}

void BM_ReadUsitcCsv(benchmark::State& state) {
  std::string path = export_path();
  if (path.empty()) {
    state.SkipWithError("shared HTS export not present");
    return;
  }
  for (auto _ : state) {
    auto rows = read_hts_source(path);
    // Reading and rate copy-down are timed together; the whole result of _backfill_child_rates is
    // kept alive, while BM_ReplaceCatalog uses only its .first rows.
    auto filled = _backfill_child_rates(std::move(rows));
    benchmark::DoNotOptimize(filled);
  }
}
BENCHMARK(BM_ReadUsitcCsv)->Unit(benchmark::kMillisecond);

void BM_ReplaceCatalog(benchmark::State& state) {
  std::string path = export_path();
  if (path.empty()) {
    state.SkipWithError("shared HTS export not present");
    return;
  }
  auto rows = _backfill_child_rates(read_hts_source(path)).first;
  // Any database left from an earlier run is deleted first so the run starts from an empty file;
  // it is deleted again after timing.
  fs::path db = fs::temp_directory_path() / "bench_hts_import.db";
  fs::remove(db);
  SqlConnection conn(db.string());
  conn.exec("PRAGMA key='bench'; PRAGMA journal_mode=WAL;");
  // Each iteration replaces the whole table with the same rows, so items per second means rows
  // written per second.
  for (auto _ : state)
    replace_hts_catalog(conn, rows);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows.size()));
  fs::remove(db);
}
BENCHMARK(BM_ReplaceCatalog)->Unit(benchmark::kMillisecond);

}  // namespace
