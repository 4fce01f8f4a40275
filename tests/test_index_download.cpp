// The CDN downloads of the semantic index and the CROSS rulings export, against a real HTTP
// server on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "cross_rulings.h"
#include "db_manager.h"
#include "index_download.h"
#include "install_key.h"
#include "npy.h"
#include "semantic_index.h"
#include "test_support.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A scripted CDN: what each file answers can be changed between calls.
class FakeCdn {
 public:
  // How the vector route answers: the whole body, a 500 status with a short text body, or a
  // response that declares the full length but sends only the first half.
  enum class Vectors { Serve, Error500, Interrupt };

  // Each route handler takes m_ before it reads or counts anything, and set() holds the same lock,
  // so a request never sees a change that is only half applied. The server starts only after all
  // three routes are registered, and base carries the "/cdn" prefix that the routes share.
  FakeCdn() {
    auto& s = server_.server();
    // One request per connection, so stopping the server never waits for an idle keep-alive.
    s.set_keep_alive_max_count(1);
    // Records the request headers so a test can check what the client sends. It answers with
    // whichever status and body are set when the request arrives.
    s.Get("/cdn/hts_embedding_meta.json", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> g(m_);
      ++meta_hits;
      user_agent = req.get_header_value("User-Agent");
      accept = req.get_header_value("Accept");
      res.status = meta_status;
      res.set_content(meta_body, "application/json");
    });
    s.Get("/cdn/hts_embeddings.npy", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> g(m_);
      ++vector_hits;
      if (vectors_mode == Vectors::Error500) {
        res.status = 500;
        res.set_content("internal error", "text/plain");
      } else if (vectors_mode == Vectors::Interrupt) {
        // The shared_ptr copy keeps the bytes alive for the provider lambda, which runs after the
        // handler has returned. Example with a 6528-byte file: cut is 3264, so the provider writes
        // up to byte 3264 and returns false when asked for offset 3264. The client then holds half
        // of the declared length when the connection drops.
        auto data = std::make_shared<std::string>(vectors_body);
        const size_t cut = data->size() / 2;
        res.set_content_provider(data->size(), "application/octet-stream",
                                 [data, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                                   if (offset >= cut) return false;  // drop the connection half way
                                   sink.write(data->data() + offset, std::min(length, cut - offset));
                                   return true;
                                 });
      } else {
        res.set_content(vectors_body, "application/octet-stream");
      }
    });
    s.Get("/cdn/cross_rulings_export.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> g(m_);
      ++cross_hits;
      res.status = cross_status;
      res.set_content(cross_body, "application/json");
    });
    base = server_.start() + "/cdn";
  }

  // Runs the change under the lock the handlers take, so several fields can be swapped together
  // between downloads.
  void set(const std::function<void(FakeCdn&)>& change) {
    std::lock_guard<std::mutex> g(m_);
    change(*this);
  }

  std::string base;
  int meta_status = 200;
  std::string meta_body;
  Vectors vectors_mode = Vectors::Serve;
  std::string vectors_body;
  int cross_status = 200;
  std::string cross_body;
  // Tests read these counters after the download calls have returned. vector_hits shows whether a
  // vector download was attempted at all.
  int meta_hits = 0, vector_hits = 0, cross_hits = 0;
  std::string user_agent, accept;

 private:
  std::mutex m_;
  TestHttpServer server_;
};

// An index file of `rows` random unit vectors plus its CDN metadata.
struct IndexBuild {
  // The exact file bytes produced by the writer, which are served as the vector file.
  std::string bytes;
  // The metadata the CDN serves for these bytes, with sha256 computed over them.
  json meta;
};

// Each row is drawn from a normal distribution and then divided by its Euclidean length, so every
// row has unit length. Codes depend only on the row index, so two builds with the same row count
// share the same code list, and the seed changes only the vectors. The matrix is written to
// build.npy in scratch_dir and read back, and each call overwrites that file.
IndexBuild make_index(const std::string& scratch_dir, size_t rows, size_t dim, const std::string& built_at,
                      unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd;
  std::vector<float> flat(rows * dim);
  json codes = json::array();
  for (size_t r = 0; r < rows; ++r) {
    double s = 0;
    for (size_t j = 0; j < dim; ++j)
      s += std::pow(flat[r * dim + j] = nd(rng), 2);
    for (size_t j = 0; j < dim; ++j)
      flat[r * dim + j] = static_cast<float>(flat[r * dim + j] / std::sqrt(s));
    codes.push_back(std::to_string(8400000000 + r));
  }
  const std::string p = scratch_dir + "/build.npy";
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
  // return void.
  EXPECT_TRUE(write_npy_float32(p, rows, dim, flat.data()));
  IndexBuild b;
  b.bytes = read_file_bytes(p);
  b.meta = {{"codes", codes},       {"model", "gemini-embedding-001"}, {"dim", dim}, {"count", rows},
            {"built_at", built_at}, {"sha256", sha256_hex(b.bytes)}};
  return b;
}

class IndexDownloadTest : public ::testing::Test {
 protected:
  // Every path is built from profile_. It is declared before the logger and the server, so it is
  // constructed before them.
  std::string dir() const { return profile_.root() + "/data"; }
  std::string vec_path() const { return dir() + "/" + VECTORS_NAME; }
  std::string meta_path() const { return dir() + "/" + META_NAME; }

  // Also sets vectors_mode back to Serve, so a failure mode left by an earlier step cannot leak
  // into the next download.
  void serve(const IndexBuild& b) {
    cdn_.set([&](FakeCdn& c) {
      c.meta_body = b.meta.dump();
      c.vectors_body = b.bytes;
      c.vectors_mode = FakeCdn::Vectors::Serve;
    });
  }

  TempProfile profile_;
  LogCapture logs_;
  FakeCdn cdn_;
};

}  // namespace

TEST_F(IndexDownloadTest, DownloadsVerifiesInstallsAndThenReportsReady) {
  // 1100 x 256 floats: just over 1 MiB, so two chunks.
  IndexBuild b = make_index(profile_.root(), 1100, 256, "2026-01-01T00:00:00");
  // 1100 × 256 × 4 = 1126400 bytes of floats, plus 128 more bytes, gives the 1126528 that the log
  // line reports.
  ASSERT_EQ(b.bytes.size(), 1100u * 256 * 4 + 128);
  serve(b);
  std::vector<std::pair<int64_t, int64_t>> progress;
  // The base is passed here with a trailing slash and in later calls without one, and both give
  // the same results.
  EXPECT_EQ(ensure_index(dir(), cdn_.base + "/", [&](int64_t d, int64_t t) { progress.emplace_back(d, t); }),
            "updated");
  EXPECT_EQ(read_file_bytes(vec_path()), b.bytes);
  EXPECT_EQ(json::parse(read_file_bytes(meta_path())), b.meta);
  EXPECT_FALSE(fs::exists(vec_path() + ".tmp"));
  EXPECT_TRUE(logs_.contains("[INFO] core.index_download: Semantic index updated (1126528 bytes)"));
  EXPECT_EQ(cdn_.user_agent, "Tarvexa/2.0.0");
  EXPECT_EQ(cdn_.accept, "*/*");
  const int64_t size = static_cast<int64_t>(b.bytes.size());
  // The file is one CHUNK_BYTES chunk plus a remainder, so the callback fires twice: once after
  // the first chunk and once with done equal to total.
  EXPECT_EQ(progress,
            (std::vector<std::pair<int64_t, int64_t>>{{static_cast<int64_t>(CHUNK_BYTES), size}, {size, size}}));

  SemanticIndex idx(dir());
  ASSERT_TRUE(idx.load());
  EXPECT_EQ(idx.size(), 1100u);
  EXPECT_EQ(idx.dim(), 256);

  // Same build on the CDN: nothing is downloaded. A different sha256 alone does not count.
  EXPECT_EQ(ensure_index(dir(), cdn_.base), "ready");
  cdn_.set([](FakeCdn& c) {
    json m = json::parse(c.meta_body);
    // Only sha256 changes here; built_at, count and codes stay as installed.
    m["sha256"] = std::string(64, '0');
    c.meta_body = m.dump();
  });
  EXPECT_EQ(ensure_index(dir(), cdn_.base), "ready");
  EXPECT_EQ(cdn_.vector_hits, 1);

  // A new build replaces the file.
  IndexBuild b2 = make_index(profile_.root(), 20, 256, "2026-02-01T00:00:00", 2);
  serve(b2);
  // The new build has a different seed, row count and built_at, so it is fetched and installed,
  // making a second vector request.
  EXPECT_EQ(ensure_index(dir(), cdn_.base), "updated");
  EXPECT_EQ(read_file_bytes(vec_path()), b2.bytes);
  EXPECT_EQ(cdn_.vector_hits, 2);
}

TEST_F(IndexDownloadTest, FailedDownloadsKeepTheInstalledIndex) {
  IndexBuild old = make_index(profile_.root(), 40, 32, "old");
  serve(old);
  ASSERT_EQ(ensure_index(dir(), cdn_.base), "updated");
  const std::string old_meta = read_file_bytes(meta_path());

  // 50 × 32 × 4 + 128 = 6528 bytes, the size the check expects; the first case serves one byte
  // less, which is the 6527 in its log line.
  IndexBuild fresh = make_index(profile_.root(), 50, 32, "new", 3);
  struct Case {
    const char* name;
    std::function<void(FakeCdn&)> setup;
    const char* log;
  } cases[] = {
      {"one byte short", [&](FakeCdn& c) { c.vectors_body = fresh.bytes.substr(0, fresh.bytes.size() - 1); },
       "[ERROR] core.index_download: Semantic index size mismatch: got 6527, expected 6528"},
      {"wrong checksum",
       [&](FakeCdn& c) {
         c.vectors_body = fresh.bytes;
         // Flips bits in one byte so the size still matches and only the checksum check can reject
         // the file.
         c.vectors_body[200] ^= 0x55;
       },
       "[ERROR] core.index_download: Semantic index checksum mismatch; discarding download."},
      {"server error", [&](FakeCdn& c) { c.vectors_mode = FakeCdn::Vectors::Error500; },
       "[ERROR] core.index_download: Semantic index download failed: HTTP Error 500"},
      {"interrupted", [&](FakeCdn& c) { c.vectors_mode = FakeCdn::Vectors::Interrupt; },
       "[ERROR] core.index_download: Semantic index download failed: "},
  };
  // Each case starts from the valid fresh build and then breaks one thing, so only one check is
  // exercised per case.
  for (const auto& c : cases) {
    cdn_.set([&](FakeCdn& cdn) {
      cdn.meta_body = fresh.meta.dump();
      cdn.vectors_body = fresh.bytes;
      cdn.vectors_mode = FakeCdn::Vectors::Serve;
      c.setup(cdn);
    });
    // A new capture for each case lets the line count below see only this call's output, and each
    // failure must log exactly one line.
    LogCapture logs;
    EXPECT_EQ(ensure_index(dir(), cdn_.base), "failed") << c.name;
    EXPECT_TRUE(logs.contains(c.log)) << c.name;
    EXPECT_EQ(logs.lines().size(), 1u) << c.name;
    // The installed pair must be unchanged byte for byte, with no temporary file left behind.
    EXPECT_EQ(read_file_bytes(vec_path()), old.bytes) << c.name;
    EXPECT_EQ(read_file_bytes(meta_path()), old_meta) << c.name;
    EXPECT_FALSE(fs::exists(vec_path() + ".tmp")) << c.name;
  }
  // After all four failures, the original 40-row index still loads.
  SemanticIndex idx(dir());
  ASSERT_TRUE(idx.load());
  EXPECT_EQ(idx.size(), 40u);
}

TEST_F(IndexDownloadTest, MetadataWithoutSizeOrChecksumSkipsThoseChecks) {
  IndexBuild b = make_index(profile_.root(), 10, 8, "x");
  // Without count and sha256 the size and checksum checks are skipped, so the trailing bytes
  // appended below are installed as served.
  b.meta.erase("count");
  b.meta.erase("sha256");
  b.bytes += "trailing bytes the size check would have refused";
  serve(b);
  EXPECT_EQ(ensure_index(dir(), cdn_.base), "updated");
  EXPECT_EQ(read_file_bytes(vec_path()), b.bytes);

  // An unreadable local metadata file counts as empty: the index is fetched again.
  write_file_bytes(meta_path(), "{broken");
  EXPECT_EQ(ensure_index(dir(), cdn_.base), "updated");
  EXPECT_EQ(cdn_.vector_hits, 2);
}

TEST_F(IndexDownloadTest, UnavailableMetadataFailsWithoutTouchingFiles) {
  struct Case {
    int status;
    const char* body;
    const char* log;
  } cases[] = {
      {404, "{}", "Semantic index metadata unavailable: HTTP Error 404"},
      {200, "{\"codes\": [", "Semantic index metadata unavailable: "},
      {200, "[1, 2]", "Semantic index metadata unavailable: metadata is not a JSON object"},
      {200, "{\"model\": \"\xff\xfe\"}", "Semantic index metadata unavailable: "},  // not UTF-8
  };
  // The cases are a 404, truncated JSON, an array instead of an object, and invalid UTF-8 inside a
  // string; each one fails with a warning.
  for (const auto& c : cases) {
    cdn_.set([&](FakeCdn& cdn) {
      cdn.meta_status = c.status;
      cdn.meta_body = c.body;
    });
    LogCapture logs;
    EXPECT_EQ(ensure_index(dir(), cdn_.base), "failed") << c.body;
    EXPECT_TRUE(logs.contains(std::string("[WARNING] core.index_download: ") + c.log)) << c.body;
  }
  // No vector request in any case: the metadata is fetched and checked first, and a failure there
  // stops before the vector file is requested.
  EXPECT_EQ(cdn_.vector_hits, 0);
  EXPECT_FALSE(fs::exists(vec_path()));

  // Nobody listening.
  LogCapture logs;
  // Nothing listens on port 1 of the loopback address here, so the connection itself fails and the
  // same warning prefix is logged.
  EXPECT_EQ(ensure_index(dir(), "http://127.0.0.1:1/cdn"), "failed");
  EXPECT_TRUE(logs.contains("Semantic index metadata unavailable: "));
}

namespace {

class CrossDownloadTest : public ::testing::Test {
 protected:
  // reset_install runs before DatabaseManager is constructed, so the test starts without the
  // cached secret or database files left by an earlier test.
  void SetUp() override {
    reset_install();
    db_ = std::make_unique<DatabaseManager>();
    db_->initialize_schema();
  }
  // db_ is released before reset_install, so the database is closed before its files are deleted.
  void TearDown() override {
    db_.reset();
    reset_install();
  }
  std::string marker_path() const { return db_->data_dir() + "/" + CROSS_MARKER_NAME; }
  // Returns -1 when the query yields no value, so a failed query cannot pass for an empty table.
  int64_t rulings() { return db_->connection().query_int("SELECT COUNT(*) FROM cbp_rulings").value_or(-1); }

  TempProfile profile_;
  LogCapture logs_;
  FakeCdn cdn_;
  std::unique_ptr<DatabaseManager> db_;
};

// Three entries, the last with a blank ruling number: two rows are imported, but the marker counts
// all three entries.
const char* const kExport = R"([
  {"ruling_number": "N270956", "collection": "NY", "subject": "olives", "ruling_date": "2015-12-24",
   "status": "active", "hts_codes": ["2005709700"]},
  {"ruling_number": "N301925", "collection": "NY", "subject": "cardigan", "ruling_date": "2018-12-18",
   "status": "active", "hts_codes": ["6110303059"]},
  {"ruling_number": "  ", "subject": "skipped"}
])";

}  // namespace

TEST_F(CrossDownloadTest, ImportsOnceAndAgainWhenTheExportOrTheTableChanges) {
  cdn_.set([](FakeCdn& c) { c.cross_body = kExport; });
  EXPECT_EQ(ensure_cross_rulings(*db_, cdn_.base), "updated");
  EXPECT_EQ(rulings(), 2);
  EXPECT_TRUE(logs_.contains("[INFO] core.index_download: CROSS rulings imported (2 rulings)"));
  // The marker holds the sha256 of the raw response body and the number of entries in it.
  json marker = json::parse(read_file_bytes(marker_path()));
  EXPECT_EQ(marker, json({{"sha256", sha256_hex(kExport)}, {"count", 3}}));
  // The code is stored from plain digits and looked up here in dotted form, and it is still found.
  EXPECT_EQ(exact_ruling_count(*db_, "2005.70.97.00"), 1);

  // Same export: not parsed again (a local change survives).
  db_->connection().exec("UPDATE cbp_rulings SET subject = 'local' WHERE ruling_number = 'N270956'");
  // "ready" with the local edit intact shows that the body's hash matched the marker, so the
  // export was not imported again.
  EXPECT_EQ(ensure_cross_rulings(*db_, cdn_.base + "/"), "ready");
  EXPECT_EQ(db_->connection().query_text("SELECT subject FROM cbp_rulings WHERE ruling_number = 'N270956'"), "local");

  // Same export after the table was emptied: imported again.
  db_->connection().exec("DELETE FROM cbp_rulings");
  // The marker still matches, but the empty table causes a new import, so the decision looks at
  // the table as well as the marker.
  EXPECT_EQ(ensure_cross_rulings(*db_, cdn_.base), "updated");
  EXPECT_EQ(rulings(), 2);

  // A changed export is imported; old rulings stay.
  const std::string next = R"([{"ruling_number": "N344583", "subject": "brandy", "ruling_date": "2024-12-20",
                                "hts_codes": ["2208.90.7100"]}])";
  cdn_.set([&](FakeCdn& c) { c.cross_body = next; });
  // The new export has one ruling with a dotted code. It is added next to the two kept rows, and
  // the marker now holds its hash.
  EXPECT_EQ(ensure_cross_rulings(*db_, cdn_.base), "updated");
  EXPECT_EQ(rulings(), 3);
  EXPECT_EQ(json::parse(read_file_bytes(marker_path()))["sha256"], sha256_hex(next));
}

TEST_F(CrossDownloadTest, FailuresLeaveTablesAndMarkerAsTheyWere) {
  struct Case {
    int status;
    std::string body;
    const char* log;
  } cases[] = {
      {404, "[]", "[WARNING] core.index_download: CROSS rulings unavailable: HTTP Error 404"},
      {200, "[{\"ruling_number\": ", "[ERROR] core.index_download: CROSS rulings parse failed: "},
      {200, "{\"ruling_number\": \"N1\"}", "[ERROR] core.index_download: CROSS rulings parse failed: the export is"},
      {200, R"([{"ruling_number": ""}, {"ruling_number": " "}, {"subject": "x"}])", nullptr},
      {200, R"([{"ruling_number": "N1"}, 7, {"ruling_number": "N2"}])",
       "[ERROR] core.cross_rulings: CBP ruling save failed: entry 1 is not an object"},
  };
  // A 404 logs a warning. Truncated JSON and an object in place of an array are parse errors.
  // Entries that all lack a usable ruling number fail without a specific line. A non-object at
  // index 1 aborts the whole save, so N1, which comes before it, is not kept either.
  for (const auto& c : cases) {
    cdn_.set([&](FakeCdn& cdn) {
      cdn.cross_status = c.status;
      cdn.cross_body = c.body;
    });
    LogCapture logs;
    EXPECT_EQ(ensure_cross_rulings(*db_, cdn_.base), "failed") << c.body;
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log)) << c.body;
    }
    // After every case there are still no rows and no marker file.
    EXPECT_EQ(rulings(), 0) << c.body;
    EXPECT_FALSE(fs::exists(marker_path())) << c.body;
  }
  // An empty export is a successful import of nothing.
  cdn_.set([](FakeCdn& cdn) {
    cdn.cross_status = 200;
    cdn.cross_body = "[]";
  });
  // An empty array succeeds with count 0, whereas an export made only of unusable entries fails.
  EXPECT_EQ(ensure_cross_rulings(*db_, cdn_.base), "updated");
  EXPECT_EQ(json::parse(read_file_bytes(marker_path()))["count"], 0);
}

TEST_F(IndexDownloadTest, InstallStepFailuresNeverPairNewVectorsWithOldCodes) {
  IndexBuild old = make_index(profile_.root(), 30, 16, "old");
  serve(old);
  ASSERT_EQ(ensure_index(dir(), cdn_.base), "updated");
  const std::string old_meta = read_file_bytes(meta_path());
  // Both builds have 30 rows and therefore the same code list, so new vectors paired with old
  // metadata would look consistent by count alone.
  IndexBuild fresh = make_index(profile_.root(), 30, 16, "new", 5);  // same count: codes would silently shift
  serve(fresh);

  // The metadata cannot be written (a directory blocks its temporary file): the new vectors are in
  // place but without metadata, so they are not loaded, and the next start downloads again.
  fs::create_directories(meta_path() + ".tmp");
  // The call fails and no metadata file is left at all: the old metadata is not kept next to the
  // new vectors, so the index refuses to load.
  EXPECT_EQ(ensure_index(dir(), cdn_.base), "failed");
  EXPECT_FALSE(fs::exists(meta_path()));
  EXPECT_FALSE(SemanticIndex(dir()).load());
  fs::remove_all(meta_path() + ".tmp");
  // With the blocker gone, the next call downloads again and installs a matching pair.
  EXPECT_EQ(ensure_index(dir(), cdn_.base), "updated");
  EXPECT_EQ(json::parse(read_file_bytes(meta_path())), fresh.meta);
  EXPECT_TRUE(SemanticIndex(dir()).load());

  // The vector file cannot be replaced (a directory stands in its place): the metadata that was
  // there is put back and the temporary file removed.
  write_file_bytes(meta_path(), old_meta);
  fs::remove(vec_path());
  fs::create_directories(vec_path() + "/blocker");
  LogCapture logs;
  EXPECT_EQ(ensure_index(dir(), cdn_.base), "failed");
  EXPECT_TRUE(logs.contains("Semantic index download failed: cannot move"));
  // After the failed move, the earlier metadata is back in place.
  EXPECT_EQ(read_file_bytes(meta_path()), old_meta);
  EXPECT_FALSE(fs::exists(vec_path() + ".tmp"));
}
