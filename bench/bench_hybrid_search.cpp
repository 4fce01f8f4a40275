// Hybrid search per invoice line on the full real catalog with a 30,000 x 768 semantic index, and
// the share of it that is the catalog LIKE query.
#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "db_manager.h"
#include "hts_import.h"
#include "hts_search.h"
#include "install_key.h"
#include "npy.h"
#include "semantic_index.h"

namespace {

// Size of the synthetic semantic index: 30,000 rows of 768 floats.
constexpr size_t kRows = 30000;
constexpr size_t kDim = 768;

// Shared setup for all three benchmarks, built once through fixture(). ok stays false unless the
// catalog CSV exists and the semantic index reports itself available, and every benchmark skips on
// !ok.
struct Fixture {
  QTemporaryDir dir;
  std::unique_ptr<DatabaseManager> db;
  std::vector<std::vector<float>> queries;
  bool ok = false;

  Fixture() {
    std::string csv = std::string(TARVEXA_SHARED_DATA) + "/hts/htsdata.csv";
    if (!std::filesystem::exists(csv)) return;
    std::string root = dir.path().toStdString();
    // Both variables point into the temporary directory and are set before the DatabaseManager is
    // created.
    setenv("LOCALAPPDATA", (root + "/localappdata").c_str(), 1);
    setenv("TARVEXA_RESOURCE_ROOT", (root + "/resources").c_str(), 1);
    std::filesystem::create_directories(root + "/localappdata");
    db = std::make_unique<DatabaseManager>();
    db->initialize_schema();
    auto rows = read_hts_csv(csv);
    replace_hts_catalog(db->connection(), rows);

    // One unit vector per catalog code, padded with synthetic codes up to 30,000 rows.
    std::vector<std::string> codes;
    std::set<std::string> seen;
    for (const auto& r : rows)
      if (seen.insert(r.code).second) codes.push_back(r.code);
    // Synthetic codes are "99" plus an 8-digit number, starting at "9910000000"; resize trims the
    // list to exactly kRows when the catalog alone has more distinct codes.
    for (size_t i = 0; codes.size() < kRows; ++i)
      codes.push_back("99" + std::to_string(10000000 + i));
    codes.resize(kRows);
    // A fixed seed gives the same vectors and queries on every run, so timings compare across
    // runs.
    std::mt19937 rng(42);
    std::normal_distribution<float> g;
    std::string bytes = npy_float32_header(kRows, kDim);
    bytes.reserve(bytes.size() + kRows * kDim * 4);
    std::vector<float> v(kDim);
    for (size_t r = 0; r < kRows; ++r) {
      // Each row is divided by its Euclidean norm, summed in double, so every stored row has unit
      // length.
      double n = 0;
      for (auto& x : v) {
        x = g(rng);
        n += x * x;
      }
      for (auto& x : v)
        x = static_cast<float>(x / std::sqrt(n));
      // Raw float bytes follow the .npy header directly; the earlier reserve covers all 30,000 x
      // 768 x 4 bytes (about 92 MB) so appending never reallocates.
      bytes.append(reinterpret_cast<const char*>(v.data()), kDim * 4);
    }
    std::string data_dir = db->data_dir();
    std::ofstream(data_dir + "/" + VECTORS_FILENAME, std::ios::binary) << bytes;
    std::ofstream(data_dir + "/" + META_FILENAME) << nlohmann::json{{"codes", codes}, {"dim", kDim}}.dump();
    // Sixteen random, unnormalised query vectors, reused cyclically by the benchmarks.
    for (int q = 0; q < 16; ++q) {
      std::vector<float> query(kDim);
      for (auto& x : query)
        x = g(rng);
      queries.push_back(query);
    }
    // BENCH_CACHE_KB=32000 shows the effect of a page cache that holds the whole catalog.
    if (const char* kb = std::getenv("BENCH_CACHE_KB")) db->connection().exec(std::string("PRAGMA cache_size=-") + kb);
    ok = _get_index(*db)->available();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

struct Line {
  StrList subheadings, keywords;
};
// Four sample invoice lines of subheadings and keywords, cycled with i % 4.
const Line kLines[] = {
    {{"940130", "9401"}, {"swivel", "chair"}},
    {{"847130"}, {"laptop", "computer"}},
    {{"6109"}, {"cotton", "shirt"}},
    {{"8516", "851671"}, {"coffee", "maker"}},
};

// The Arg (3 or 20) is passed as hybrid_search's final integer argument; line and query are cycled
// independently (4 lines, 16 queries).
void BM_HybridSearchPerLine(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ok) {
    state.SkipWithError("shared HTS data absent");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    const Line& line = kLines[i % 4];
    auto r = hybrid_search(*f.db, line.subheadings, line.keywords, f.queries[i % f.queries.size()],
                           static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(r);
    ++i;
  }
}
BENCHMARK(BM_HybridSearchPerLine)->Arg(3)->Arg(20)->Unit(benchmark::kMillisecond);

// Times only the catalog LIKE query with the production LIKE_LIMIT, for comparison with the full
// hybrid search.
void BM_LikeQueryOnly(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ok) {
    state.SkipWithError("shared HTS data absent");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    const Line& line = kLines[i++ % 4];
    benchmark::DoNotOptimize(_like_codes(f.db->connection(), line.subheadings, line.keywords, LIKE_LIMIT));
  }
}
BENCHMARK(BM_LikeQueryOnly)->Unit(benchmark::kMillisecond);

// Times only the semantic index search with the production SEMANTIC_K.
void BM_SemanticSearchOnly(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ok) {
    state.SkipWithError("shared HTS data absent");
    return;
  }
  auto index = _get_index(*f.db);
  size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(index->search(f.queries[i++ % f.queries.size()], SEMANTIC_K));
}
BENCHMARK(BM_SemanticSearchOnly)->Unit(benchmark::kMillisecond);

}  // namespace
