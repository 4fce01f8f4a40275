// The maker's index build: catalog reading with heading paths (CSV, JSON, database), the NPY
// header, and a build through the backend's /api/embed whose files the program's own download
// (ensure_index) installs from the /cdn/ route and SemanticIndex searches.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "backend_catalog.h"
#include "backend_index.h"
#include "backend_service.h"
#include "index_download.h"
#include "offline_embedding.h"
#include "semantic_index.h"
#include "sqlite_db.h"
#include "test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Fixture files live under the backend subfolder of the folder that the TARVEXA_TEST_FIXTURES
// macro names at compile time.
std::string fixture(const std::string& name) { return std::string(TARVEXA_TEST_FIXTURES) + "/backend/" + name; }

// Linear search by exact code; returns nullptr when absent, which lets a test assert that a code
// did not become a line.
const backend_catalog::CatalogLine* find_line(const std::vector<backend_catalog::CatalogLine>& lines,
                                              const std::string& code) {
  for (const auto& l : lines)
    if (l.code == code) return &l;
  return nullptr;
}

// Polls up to 2000 times at 1 ms, about two seconds, and then returns whether or not the server is
// listening.
void wait_listening(TestHttpServer& s) {
  for (int i = 0; i < 2000 && !s.server().is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

TEST(BackendCatalog, CsvLinesCarryTheirHeadingPath) {
  auto r = backend_catalog::read_catalog_file(fixture("hts_mini.csv"));
  ASSERT_TRUE(r.ok) << r.error;
  // 4-digit and 6-digit rows are not lines; 8-digit rows are filled to 10 digits; the 10-digit
  // statistical line 9401.31.00.00 keeps its own code.
  for (const auto& l : r.lines)
    ASSERT_EQ(l.code.size(), 10u) << l.code;
  EXPECT_EQ(find_line(r.lines, "9401000000"), nullptr);
  const auto* household = find_line(r.lines, "9401390010");
  ASSERT_NE(household, nullptr);
  EXPECT_EQ(household->description, "Household");
  // A path joins each ancestor's description with ": ", from the top heading down to the line's
  // own description.
  EXPECT_EQ(household->path,
            "Seats (other than those of heading 9402), whether or not convertible into beds, and parts thereof: "
            "Swivel seats with variable height adjustment: Other: Household");
  const auto* oil = find_line(r.lines, "1509202000");
  ASSERT_NE(oil, nullptr);
  EXPECT_EQ(oil->path,
            "Olive oil and its fractions, whether or not refined, but not chemically modified: Extra virgin olive oil: "
            "Weighing with the immediate container under 18 kg");
  // Markup of the USITC text is dropped.
  const auto* screws = find_line(r.lines, "7318130030");
  ASSERT_NE(screws, nullptr);
  EXPECT_NE(screws->path.find("less than 6 mm"), std::string::npos) << screws->path;
  // A sibling after a deeper branch hangs under its own parent, not the branch.
  const auto* wood = find_line(r.lines, "9401310000");
  ASSERT_NE(wood, nullptr);
  // The text after the last ": " is the line's own description.
  EXPECT_EQ(wood->path.substr(wood->path.rfind(": ") + 2), "Of wood");
  EXPECT_NE(wood->path.find("Swivel seats"), std::string::npos);
  EXPECT_EQ(wood->path.find("motor vehicles"), std::string::npos);
}

// In the JSON export, rows without a 10-digit code only add heading text by indent. The single
// line at indent 2 gets the indent 0 and 1 descriptions before its own. A description already
// ending in a colon ("machines:") is not given a second one.
TEST(BackendCatalog, JsonExportAndDatabaseTable) {
  TempProfile profile;
  json rows =
      json::array({{{"htsno", "8471"}, {"indent", "0"}, {"description", "Automatic data processing machines:"}},
                   {{"htsno", ""}, {"indent", "1"}, {"description", "Portable machines:"}, {"superior", "true"}},
                   {{"htsno", "8471.30.01.00"}, {"indent", "2"}, {"description", "Weighing not more than 10 kg"}}});
  auto j = backend_catalog::read_usitc_json_text(rows.dump());
  ASSERT_TRUE(j.ok) << j.error;
  ASSERT_EQ(j.lines.size(), 1u);
  EXPECT_EQ(j.lines[0].path, "Automatic data processing machines: Portable machines: Weighing not more than 10 kg");
  // A top-level object instead of a row array is refused.
  EXPECT_FALSE(backend_catalog::read_usitc_json_text("{\"not\": \"a list\"}").ok);

  // The same table read plain and encrypted; a wrong key is an error, not an empty catalog.
  for (std::string key : {"", "s3cret-key"}) {
    // The key length makes the names cat0.db and cat10.db, so the plain and keyed runs never share
    // a file.
    std::string path = profile.root() + "/cat" + std::to_string(key.size()) + ".db";
    {
      SqlConnection db(path);
      if (!key.empty()) db.exec("PRAGMA key = " + sql_quote(key));
      db.exec(
          "CREATE TABLE hts_catalog (id INTEGER PRIMARY KEY AUTOINCREMENT, hs_code TEXT NOT NULL, description TEXT)");
      db.exec(
          "INSERT INTO hts_catalog (hs_code, description) VALUES ('9401310000', 'Of wood'), ('1509202030', 'Certified "
          "organic')");
    }
    // Rows of an hts_catalog table become lines in id order, and each path is just the
    // description, with no heading chain.
    auto d = backend_catalog::read_catalog_file(path, key);
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.lines.size(), 2u);
    EXPECT_EQ(d.lines[1].code, "1509202030");
    EXPECT_EQ(d.lines[1].path, "Certified organic");
    if (!key.empty()) {
      // A wrong key gives ok false, so a keyed file is never mistaken for an empty catalog.
      EXPECT_FALSE(backend_catalog::read_catalog_file(path, "wrong").ok);
    }
  }
  EXPECT_FALSE(backend_catalog::read_catalog_file(profile.root() + "/missing.csv").ok);
}

// The header length stays NPY_HEADER_BYTES for 0 rows, a realistic count and a nine-digit count.
// Bytes 8 and 9 hold 118 little-endian, which is 128 minus the 10 bytes before them, and the text
// is padded to end in a newline.
TEST(BackendIndex, NpyHeaderIs128Bytes) {
  for (auto [rows, cols] : {std::pair<size_t, size_t>{0, 768}, {26588, 768}, {123456789, 3072}}) {
    std::string h = backend_index::npy_header(rows, cols);
    ASSERT_EQ(h.size(), backend_index::NPY_HEADER_BYTES);
    EXPECT_EQ(h.substr(0, 6), "\x93NUMPY");
    EXPECT_EQ(static_cast<unsigned char>(h[8]) | (static_cast<unsigned char>(h[9]) << 8), 118);
    EXPECT_EQ(h.back(), '\n');
    EXPECT_NE(h.find("'descr': '<f4'"), std::string::npos);
    EXPECT_NE(h.find("'shape': (" + std::to_string(rows) + ", " + std::to_string(cols) + ")"), std::string::npos);
  }
}

// Runs a BackendService with no api_key that serves its cdn_dir on a local test server; with
// preload_catalog off, the service loads no catalog of its own.
class IndexBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    cdn_ = fs::path(profile_.root()) / "cdn";
    backend::BackendOptions o;
    o.cdn_dir = cdn_.string();
    o.preload_catalog = false;
    service_ = std::make_unique<backend::BackendService>(o);
    service_->register_routes(http_.server());
    base_ = http_.start();
    wait_listening(http_);
  }
  TempProfile profile_;
  fs::path cdn_;
  TestHttpServer http_;
  std::unique_ptr<backend::BackendService> service_;
  std::string base_;
};

TEST_F(IndexBuild, BuildServeDownloadAndSearch) {
  auto cat = backend_catalog::read_catalog_file(fixture("hts_mini.csv"));
  ASSERT_TRUE(cat.ok);
  backend_index::BuildOptions o;
  o.backend_url = base_;
  o.out_dir = cdn_.string();
  o.dim = 256;
  auto res = backend_index::build_index(cat.lines, o);
  ASSERT_TRUE(res.ok) << res.error;
  // Without an API key, the service's /api/embed yields offline embeddings, which is why each row
  // can be compared with offline_embedding::embed.
  EXPECT_EQ(res.model, offline_embedding::OFFLINE_EMBED_MODEL);

  // Files: count x dim x 4 + 128 bytes, metadata naming them, rows = the embedding of each path.
  std::string npy = read_file_bytes((cdn_ / backend_index::VECTORS_NAME).string());
  // Example: 10 lines at dim 256 give 10 * 256 * 4 = 10240 bytes of float32 rows plus the 128-byte
  // header, 10368 in all.
  ASSERT_EQ(npy.size(), cat.lines.size() * 256 * 4 + 128);
  json meta = json::parse(read_file_bytes((cdn_ / backend_index::META_NAME).string()));
  EXPECT_EQ(meta["count"], cat.lines.size());
  EXPECT_EQ(meta["dim"], 256);
  // The metadata's sha256 is taken over the vectors file exactly as written.
  EXPECT_EQ(meta["sha256"], backend_index::sha256_file((cdn_ / backend_index::VECTORS_NAME).string()));
  EXPECT_FALSE(meta["built_at"].get<std::string>().empty());
  ASSERT_EQ(meta["codes"].size(), cat.lines.size());
  for (size_t i = 0; i < cat.lines.size(); ++i) {
    EXPECT_EQ(meta["codes"][i], cat.lines[i].code);
    auto expected = offline_embedding::embed(cat.lines[i].path, 256);
    // Row i starts at byte 128 + i * 1024, since each 256-float row takes 1024 bytes.
    const float* row = reinterpret_cast<const float*>(npy.data() + 128 + i * 256 * 4);
    double norm = 0;
    for (size_t k = 0; k < 256; ++k) {
      ASSERT_NEAR(row[k], expected[k], 1e-6) << i;
      norm += double(row[k]) * row[k];
    }
    // Each row has unit length, so a dot product between rows equals their cosine.
    EXPECT_NEAR(norm, 1.0, 1e-5);
  }
  // The build writes under a .tmp name, and that file does not remain after success.
  EXPECT_FALSE(fs::exists(cdn_ / "hts_embeddings.npy.tmp"));

  // The program's download installs them from /cdn/, and SemanticIndex finds the swivel seats.
  std::string data_dir = profile_.data_dir();
  // The first download installs the files and reports "updated"; the second, with a trailing slash
  // on the base, finds them current and reports "ready".
  EXPECT_EQ(ensure_index(data_dir, base_ + "/cdn"), "updated");
  EXPECT_EQ(ensure_index(data_dir, base_ + "/cdn/"), "ready");
  SemanticIndex index(data_dir);
  ASSERT_TRUE(index.load());
  EXPECT_EQ(index.size(), cat.lines.size());
  auto query = offline_embedding::embed("swivel chair with height adjustment", 256);
  auto hits = index.search(query, 3);
  ASSERT_FALSE(hits.empty());
  // Only the first six digits are compared, so any line under subheading 9401.39 counts as a hit.
  EXPECT_EQ(hits[0].first.substr(0, 6), "940139") << hits[0].first;
  auto oil = index.search(offline_embedding::embed("extra virgin olive oil, organic", 256), 1);
  ASSERT_EQ(oil.size(), 1u);
  EXPECT_EQ(oil[0].first.substr(0, 6), "150920") << oil[0].first;
}

TEST_F(IndexBuild, FailedBuildLeavesThePublishedIndexAlone) {
  auto cat = backend_catalog::read_catalog_file(fixture("hts_mini.csv"));
  ASSERT_TRUE(cat.ok);
  fs::create_directories(cdn_);
  // An existing vectors file whose content must survive both failed builds below.
  write_file_bytes((cdn_ / backend_index::VECTORS_NAME).string(), "previous vectors");
  backend_index::BuildOptions o;
  o.backend_url = "http://127.0.0.1:1";  // nothing listens there
  o.out_dir = cdn_.string();
  auto res = backend_index::build_index(cat.lines, o);
  EXPECT_FALSE(res.ok);
  EXPECT_NE(res.error.find("offline"), std::string::npos) << res.error;
  EXPECT_EQ(read_file_bytes((cdn_ / backend_index::VECTORS_NAME).string()), "previous vectors");
  // No metadata is published when the embedding step fails.
  EXPECT_FALSE(fs::exists(cdn_ / backend_index::META_NAME));
  EXPECT_FALSE(fs::exists(cdn_ / "hts_embeddings.npy.tmp"));
  // An unknown dimension is refused by the embedding answer's length check.
  o.backend_url = base_;
  // Vectors come back at a different length than the 1000 asked for, so the build stops before
  // replacing the published file.
  o.dim = 1000;
  res = backend_index::build_index(cat.lines, o);
  EXPECT_FALSE(res.ok);
  EXPECT_NE(res.error.find("expected 1000"), std::string::npos) << res.error;
  EXPECT_EQ(read_file_bytes((cdn_ / backend_index::VECTORS_NAME).string()), "previous vectors");
}
