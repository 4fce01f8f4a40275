// Semantic index search over a catalog-sized index (30000 codes x 768 dims, random unit rows):
// one query per matrix-vector product, against a batch of queries scored by one matrix-matrix
// product per block, and the selective score_codes used for keyword candidates.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "npy.h"
#include "semantic_index.h"

namespace {

constexpr size_t kRows = 30000;
constexpr size_t kDim = 768;

std::vector<float> random_unit(std::mt19937& rng, size_t n) {
  std::normal_distribution<float> nd;
  std::vector<float> v(n);
  double s = 0;
  for (float& x : v) {
    x = nd(rng);
    s += static_cast<double>(x) * x;
  }
  for (float& x : v)
    x = static_cast<float>(x / std::sqrt(s));
  return v;
}

// Builds the index files once in a temporary directory and loads them.
const SemanticIndex& index() {
  static std::unique_ptr<SemanticIndex> idx = [] {
    openblas_set_num_threads(1);
    const std::string dir = (std::filesystem::temp_directory_path() / "tarvexa_bench_semantic_index").string();
    std::filesystem::create_directories(dir);
    std::mt19937 rng(42);
    std::vector<float> flat;
    flat.reserve(kRows * kDim);
    nlohmann::json codes = nlohmann::json::array();
    for (size_t r = 0; r < kRows; ++r) {
      auto row = random_unit(rng, kDim);
      flat.insert(flat.end(), row.begin(), row.end());
      codes.push_back(std::to_string(1000000000 + r));
    }
    write_npy_float32(dir + "/" + VECTORS_FILENAME, kRows, kDim, flat.data());
    nlohmann::json meta = {{"codes", codes}, {"model", "bench"}, {"dim", kDim}, {"count", kRows}};
    std::FILE* f = std::fopen((dir + "/" + META_FILENAME).c_str(), "wb");
    const std::string text = meta.dump();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    auto out = std::make_unique<SemanticIndex>(dir);
    if (!out->load()) std::abort();
    return out;
  }();
  return *idx;
}

std::vector<std::vector<float>> queries(size_t n) {
  std::mt19937 rng(7);
  std::vector<std::vector<float>> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back(random_unit(rng, kDim));
  return out;
}

// Queries one at a time: each is one sgemv over the whole matrix plus a top-15 selection.
void BM_SearchSingle(benchmark::State& state) {
  const auto& idx = index();
  const auto qs = queries(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    for (const auto& q : qs)
      benchmark::DoNotOptimize(idx.search(q, 15));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * state.range(0) * static_cast<int64_t>(kRows * kDim * 4));
}
BENCHMARK(BM_SearchSingle)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);

// The same queries in one batch: the matrix is read once per block of 64 queries.
void BM_SearchBatch(benchmark::State& state) {
  const auto& idx = index();
  const auto qs = queries(static_cast<size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(idx.search_batch(qs, 15));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SearchBatch)->Arg(1)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond);

// Scoring the 25 keyword candidates of one line.
void BM_ScoreCodes(benchmark::State& state) {
  const auto& idx = index();
  const auto q = queries(1)[0];
  std::vector<std::string> codes;
  for (int i = 0; i < 25; ++i)
    codes.push_back(std::to_string(1000000000 + i * 997));
  for (auto _ : state)
    benchmark::DoNotOptimize(idx.score_codes(codes, q));
}
BENCHMARK(BM_ScoreCodes)->Unit(benchmark::kMicrosecond);

// Loading the index from disk (92 MB of vectors).
void BM_Load(benchmark::State& state) {
  const std::string dir = index().directory();
  for (auto _ : state) {
    SemanticIndex idx(dir);
    benchmark::DoNotOptimize(idx.load());
  }
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
