// Backend offline engine speed: embeddings per second (the embedding itself and the /api/embed
// answer with its JSON), and offline invoice reading time per page for a text PDF and an image.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "backend_catalog.h"
#include "backend_service.h"
#include "invoice_text.h"
#include "offline_embedding.h"
#include "offline_extraction.h"

namespace {

// Shared sample paths are resolved against the build-time TARVEXA_SHARED_DATA root, so
// "hts/htsdata.csv" becomes "<root>/hts/htsdata.csv".
std::string data_path(const std::string& rel) { return std::string(TARVEXA_SHARED_DATA) + "/" + rel; }

// A file that cannot be opened yields an empty string rather than an error; read_document treats
// empty as "samples absent" and skips.
std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Built once on first call (function-local static): every 97th catalog path, so a 9,700-line
// catalog gives 100 texts. The fallback text keeps the list non-empty when the catalog is missing,
// so the modulo in the benchmarks never divides by zero.
const std::vector<std::string>& catalog_texts() {
  static std::vector<std::string> texts = [] {
    std::vector<std::string> t;
    auto r = backend_catalog::read_catalog_file(data_path("hts/htsdata.csv"));
    for (size_t i = 0; i < r.lines.size(); i += 97)
      t.push_back(r.lines[i].path);
    if (t.empty()) t.push_back("Seats: Swivel seats with variable height adjustment: Other: Household");
    return t;
  }();
  return texts;
}

// Built once, lazily, outside any timed loop; nullptr when the catalog cannot be read, which
// read_document then passes on as "no catalog".
const backend_catalog::CatalogMatcher* matcher() {
  static std::unique_ptr<backend_catalog::CatalogMatcher> m = [] {
    auto r = backend_catalog::read_catalog_file(data_path("hts/htsdata.csv"));
    return r.ok ? std::make_unique<backend_catalog::CatalogMatcher>(std::move(r.lines), 512) : nullptr;
  }();
  return m.get();
}

// The dimension comes from the Arg (256, 768 or 3072). One output buffer is reused, so only the
// embedding is timed, and items processed equal iterations, which reports embeddings per second.
void BM_Embed(benchmark::State& state) {
  const auto& texts = catalog_texts();
  int dim = static_cast<int>(state.range(0));
  std::vector<float> out(static_cast<size_t>(dim));
  size_t i = 0;
  for (auto _ : state) {
    offline_embedding::embed_into(texts[i++ % texts.size()], dim, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Embed)->Arg(256)->Arg(768)->Arg(3072);

// One /api/embed call of 100 catalog texts at 768 dimensions, request parsing and answer included.
void BM_EmbedEndpoint100(benchmark::State& state) {
  backend::BackendOptions o;
  o.preload_catalog = false;
  backend::BackendService service(o);
  // The 100 texts cycle through the sample list, and the request body is serialised before the
  // loop, so each iteration times only handle_embed's parsing, embedding and reply.
  nlohmann::json texts = nlohmann::json::array();
  for (size_t i = 0; i < 100; ++i)
    texts.push_back(catalog_texts()[i % catalog_texts().size()]);
  std::string body = nlohmann::json{{"hwid", "0123456789abcdef"}, {"texts", texts}}.dump();
  for (auto _ : state) {
    auto r = service.handle_embed(body);
    benchmark::DoNotOptimize(r.body.data());
  }
  // Each call embeds 100 texts, so items per second counts texts, not requests.
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_EmbedEndpoint100)->Unit(benchmark::kMillisecond);

void read_document(benchmark::State& state, const std::string& file, bool with_catalog) {
  std::string bytes = read_all(data_path("invoices/" + file));
  if (bytes.empty()) {
    state.SkipWithError("shared invoice samples absent");
    return;
  }
  const backend_catalog::CatalogMatcher* m = with_catalog ? matcher() : nullptr;  // built before timing
  offline_extraction::Context ctx{m, nullptr};
  size_t pages = 0;
  for (auto _ : state) {
    // Both the text extraction and the field extraction are timed; the file kind is chosen from
    // the bytes, not the file name.
    auto t = invoice_text::looks_like_pdf(bytes) ? invoice_text::pdf_text(bytes) : invoice_text::image_text(bytes);
    auto inv = offline_extraction::extract_from_text(t.text(), ctx);
    benchmark::DoNotOptimize(inv);
    pages += t.pages.size();
  }
  // "pages" is the total over all iterations. kIsRate divides it by elapsed time and kInvert flips
  // the result: 6 pages in 3 s gives 2 pages/s, shown as 0.5 s per page.
  state.counters["pages"] = static_cast<double>(pages);
  state.counters["s_per_page"] =
      benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Arg 0 reads without a catalog matcher, Arg 1 with it, so the difference is the matching cost.
void BM_ReadTextPdf(benchmark::State& state) { read_document(state, "AzureInterior.pdf", state.range(0) != 0); }
BENCHMARK(BM_ReadTextPdf)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ReadImage(benchmark::State& state) { read_document(state, "FlipkartInvoice.png", state.range(0) != 0); }
// Image reading is slow, so the run is capped at three iterations.
BENCHMARK(BM_ReadImage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CatalogMatcherBuild(benchmark::State& state) {
  auto r = backend_catalog::read_catalog_file(data_path("hts/htsdata.csv"));
  if (!r.ok) {
    state.SkipWithError("shared catalog absent");
    return;
  }
  for (auto _ : state) {
    // A fresh matcher is built from the same lines each iteration, so items per second counts
    // catalog lines indexed per second.
    backend_catalog::CatalogMatcher m(r.lines, 512);
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(r.lines.size()));
}
BENCHMARK(BM_CatalogMatcherBuild)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
