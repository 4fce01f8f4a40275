// The .npy reader/writer and the in-memory semantic index.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "npy.h"
#include "semantic_index.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// A header block exactly as NumPy writes it (version 1 or 2), around a given dict text.
std::string npy_bytes(const std::string& dict, int version, const std::string& data) {
  // Builds a header the way NumPy lays it out: the prefix is 10 bytes for version 1 (magic,
  // version, 2-byte length) and 12 for version 2 (4-byte length), and spaces pad prefix, dict and
  // newline to a multiple of 64; a 60-character dict in version 1 gives 10 + 60 + 1 = 71, padded
  // with 57 spaces to 128.
  std::string h = dict;
  size_t prefix = version == 1 ? 10 : 12;
  size_t total = prefix + h.size() + 1;
  h.append((total + 63) / 64 * 64 - total, ' ');
  h += '\n';
  std::string out("\x93NUMPY", 6);
  out += static_cast<char>(version);
  out += '\0';
  // The header length is stored little-endian, two bytes for version 1 and four for version 2.
  uint32_t len = static_cast<uint32_t>(h.size());
  out += static_cast<char>(len & 0xff);
  out += static_cast<char>((len >> 8) & 0xff);
  if (version == 2) {
    out += static_cast<char>((len >> 16) & 0xff);
    out += static_cast<char>((len >> 24) & 0xff);
  }
  return out + h + data;
}

// The raw bytes are copied in host order, so they match the '<f4' descriptor only on a
// little-endian host.
std::string float_bytes(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

// Scales to Euclidean length 1 so stored rows meet the index's unit-length precondition.
std::vector<float> unit(std::vector<float> v) {
  double s = 0;
  for (float x : v)
    s += x * x;
  for (float& x : v)
    x = static_cast<float>(x / std::sqrt(s));
  return v;
}

// Writes an index of `rows` (already unit length) with the given codes into `dir`.
void write_index(const std::string& dir, const std::vector<std::vector<float>>& rows,
                 const std::vector<std::string>& codes, const std::string& model = "test-embed") {
  fs::create_directories(dir);
  size_t dim = rows.empty() ? 3 : rows[0].size();
  std::vector<float> flat;
  for (const auto& r : rows)
    flat.insert(flat.end(), r.begin(), r.end());
  // A fatal assertion inside this helper returns only from the helper, so the calling test keeps
  // running.
  ASSERT_TRUE(write_npy_float32(dir + "/" + VECTORS_FILENAME, rows.size(), dim, flat.data()));
  nlohmann::json meta = {
      {"codes", codes}, {"model", model}, {"dim", dim}, {"count", rows.size()}, {"built_at", "2026-01-01T00:00:00"}};
  write_file_bytes(dir + "/" + META_FILENAME, meta.dump());
}

// Each test gets its own temporary profile directory, so files from one test never reach another.
class NpyTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) { return profile_.root() + "/" + name; }
  TempProfile profile_;
};

}  // namespace

TEST_F(NpyTest, WriterProducesA128ByteHeaderAndRoundTrips) {
  std::vector<float> data = {1.5f, -2.0f, 0.25f, 3.0f, 4.0f, -0.0f};
  const std::string p = path("a.npy");
  ASSERT_TRUE(write_npy_float32(p, 2, 3, data.data()));
  std::string bytes = read_file_bytes(p);
  // 2 x 3 floats of 4 bytes each follow the 128-byte header: 152 bytes in all.
  ASSERT_EQ(bytes.size(), 128u + data.size() * 4);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
  // The format ends the padded header with a newline, here at byte 127.
  EXPECT_EQ(bytes[127], '\n');
  EXPECT_NE(bytes.find("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }"), std::string::npos);
  // No leftover .tmp file may remain after a successful write.
  EXPECT_FALSE(fs::exists(p + ".tmp"));

  std::string err;
  auto arr = read_npy_float32(p, &err);
  ASSERT_TRUE(arr) << err;
  EXPECT_EQ(arr->shape, (std::vector<uint64_t>{2, 3}));
  // -0.0f compares equal to 0.0f, so this equality does not check the sign of zero.
  EXPECT_EQ(arr->data, data);
  // The header of a 30000 x 768 index, as the download expects, is also 128 bytes.
  EXPECT_EQ(npy_float32_header(30000, 768).size(), 128u);
}

// The reader accepts version 2, keys in any order, double quotes, no trailing comma and Python 2
// 'L' suffixes, and a one-element tuple gives a 1-D shape.
TEST_F(NpyTest, ReadsVersionTwoAndHeaderVariants) {
  const std::string data = float_bytes({1, 2, 3, 4});
  struct Case {
    std::string dict;
    int version;
    std::vector<uint64_t> shape;
  } cases[] = {
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2), }", 2, {2, 2}},
      {"{\"shape\": (4,), \"fortran_order\": False, \"descr\": \"<f4\"}", 1, {4}},  // any key order, no comma
      {"{'descr':'<f4','fortran_order':False,'shape':(1L, 4L)}", 1, {1, 4}},        // Python 2 longs
      {"{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2)}", 2, {2, 2}},
  };
  for (const auto& c : cases) {
    const std::string p = path("v.npy");
    write_file_bytes(p, npy_bytes(c.dict, c.version, data));
    std::string err;
    auto arr = read_npy_float32(p, &err);
    ASSERT_TRUE(arr) << c.dict << ": " << err;
    EXPECT_EQ(arr->shape, c.shape) << c.dict;
    EXPECT_EQ(arr->data, (std::vector<float>{1, 2, 3, 4}));
  }
}

// Each bad file must fail and the error must contain the given phrase: the "truncated" case
// declares 2 x 3 = 6 floats but carries 4, the "too large" case has a shape product of 2^32 x 2^32
// x 16 that overflows 64 bits, and the last case declares a header longer than the bytes that
// follow.
TEST_F(NpyTest, RefusesWhatItCannotHoldWithAClearError) {
  const std::string four = float_bytes({1, 2, 3, 4});
  struct Case {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {npy_bytes("{'descr': '|O', 'fortran_order': False, 'shape': (4,), }", 1, four), "object arrays"},
      {npy_bytes("{'descr': '<f8', 'fortran_order': False, 'shape': (2,), }", 1, four), "'<f8'"},
      {npy_bytes("{'descr': '>f4', 'fortran_order': False, 'shape': (4,), }", 1, four), "'>f4'"},
      {npy_bytes("{'descr': '<f4', 'fortran_order': True, 'shape': (2, 2), }", 1, four), "Fortran"},
      {npy_bytes("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }", 1, four), "truncated"},
      {npy_bytes("{'descr': [('a', '<f4')], 'fortran_order': False, 'shape': (4,), }", 1, four), "structured"},
      {npy_bytes("{'descr': '<f4', 'fortran_order': False}", 1, four), "lacks"},
      {npy_bytes("{'descr': '<f4', 'fortran_order': False, 'shape': (4,), 'x': 1}", 1, four), "unexpected header key"},
      {npy_bytes("{'descr': '<f4', 'fortran_order': False, 'shape': (4,", 1, four), "malformed"},
      {npy_bytes("{'descr': '<f4', 'fortran_order': False, 'shape': (-4,), }", 1, four), "negative"},
      {npy_bytes("{'descr': '<f4', 'fortran_order': False, 'shape': (4294967296, 4294967296, 16), }", 1, four),
       "too large"},
      {std::string("\x93NUMPY\x03\x00", 8) + std::string(4, '\0'), "version 3.0"},
      {std::string("PK\x03\x04 not numpy at all"), "magic"},
      {std::string("\x93NUMPY\x01\x00\xff\x00{'descr'", 14), "header truncated"},
  };
  for (const auto& c : cases) {
    const std::string p = path("bad.npy");
    write_file_bytes(p, c.bytes);
    std::string err;
    EXPECT_FALSE(read_npy_float32(p, &err)) << c.expected;
    EXPECT_NE(err.find(c.expected), std::string::npos) << "error was: " << err;
  }
  std::string err;
  // A file that does not exist fails with its own message rather than a format error.
  EXPECT_FALSE(read_npy_float32(path("missing.npy"), &err));
  EXPECT_NE(err.find("cannot open"), std::string::npos);
}

TEST_F(NpyTest, WriterLeavesTheOldFileWhenItCannotWrite) {
  // A directory in the temporary file's place makes the write fail before anything is renamed.
  const std::string p = path("keep.npy");
  std::vector<float> old = {7, 8};
  ASSERT_TRUE(write_npy_float32(p, 1, 2, old.data()));
  // A directory at the temporary path makes opening the temporary file fail, so the rename never
  // happens.
  fs::create_directories(p + ".tmp");
  std::vector<float> fresh = {1, 2, 3, 4};
  std::string err;
  EXPECT_FALSE(write_npy_float32(p, 2, 2, fresh.data(), &err));
  EXPECT_FALSE(err.empty());
  // The earlier 1 x 2 contents must still be readable unchanged after the failed write.
  auto arr = read_npy_float32(p);
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->data, old);
}

class SemanticIndexTest : public ::testing::Test {
 protected:
  std::string dir() { return profile_.root() + "/idx"; }
  TempProfile profile_;
  // LogCapture records log lines so the tests can check messages and count warnings.
  LogCapture logs_;
};

// Scores for the query {10, 2, 0} of length sqrt(104): row (1,0,0) gives 10/10.20 = 0.981, row
// (1,1,0)/sqrt 2 gives 12/(10.20 x 1.414) = 0.832, row (0,1,0) gives 0.196, row (0,0,1) gives 0
// and row (-1,0,0) gives -0.981.
TEST_F(SemanticIndexTest, SearchRanksByCosineAndScoresListedCodes) {
  write_index(dir(), {unit({1, 0, 0}), unit({0, 1, 0}), unit({1, 1, 0}), unit({-1, 0, 0}), unit({0, 0, 1})},
              {"8504409500", "8471300100", "8517620090", "0101210010", "9503000073"});
  SemanticIndex idx(dir());
  EXPECT_FALSE(idx.available());
  // Before load() the index is unavailable and search returns nothing rather than failing.
  EXPECT_TRUE(idx.search(std::vector<float>{1, 0, 0}).empty());  // nothing read before load()
  ASSERT_TRUE(idx.load());
  EXPECT_TRUE(logs_.contains("Semantic index loaded: 5 codes x 3 dims"));
  EXPECT_TRUE(idx.available());
  EXPECT_EQ(idx.size(), 5u);
  EXPECT_EQ(idx.dim(), 3);
  EXPECT_EQ(idx.model(), "test-embed");

  // The query's length does not matter: similarity is divided by it.
  auto hits = idx.search(std::vector<float>{10, 2, 0}, 3);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].first, "8504409500");
  EXPECT_NEAR(hits[0].second, 10 / std::sqrt(104.0), 1e-6);
  EXPECT_EQ(hits[1].first, "8517620090");
  EXPECT_NEAR(hits[1].second, 12 / std::sqrt(104.0) / std::sqrt(2.0), 1e-6);
  EXPECT_EQ(hits[2].first, "8471300100");

  // k beyond the row count returns every row, sorted; the opposite vector is last and negative.
  auto all = idx.search(std::vector<double>{1, 0, 0}, 50);
  // The double-valued query overload ranks the same way as the float one.
  ASSERT_EQ(all.size(), 5u);
  for (size_t i = 1; i < all.size(); ++i)
    EXPECT_GE(all[i - 1].second, all[i].second);
  EXPECT_EQ(all.back().first, "0101210010");
  EXPECT_NEAR(all.back().second, -1.0, 1e-6);

  // score_codes looks rows up by code, not by rank; the query {0, 3, 0} normalises to {0, 1, 0},
  // giving 1 for the row (0,1,0) and 0 for the row (-1,0,0).
  auto scores = idx.score_codes({"8471300100", "0000000000", "0101210010"}, std::vector<float>{0, 3, 0});
  ASSERT_EQ(scores.size(), 2u);  // the unknown code is left out
  EXPECT_NEAR(scores.at("8471300100"), 1.0, 1e-6);
  EXPECT_NEAR(scores.at("0101210010"), 0.0, 1e-6);
}

// A k of zero or below, a zero-length query and a NaN component all give empty results, and none
// of them counts as a dimension mismatch.
TEST_F(SemanticIndexTest, UnusableQueriesGiveNothing) {
  write_index(dir(), {unit({1, 0, 0}), unit({0, 1, 0})}, {"1111111111", "2222222222"});
  SemanticIndex idx(dir());
  ASSERT_TRUE(idx.load());
  const std::vector<float> good = {1, 0, 0};
  EXPECT_TRUE(idx.search(good, 0).empty());
  EXPECT_TRUE(idx.search(good, -3).empty());
  EXPECT_TRUE(idx.search(std::vector<float>{0, 0, 0}).empty());
  EXPECT_TRUE(idx.score_codes({"1111111111"}, std::vector<float>{0, 0, 0}).empty());
  EXPECT_TRUE(idx.search(std::vector<float>{NAN, 0, 0}).empty());
  EXPECT_FALSE(logs_.contains("dimension mismatch"));

  // A 3072-value query against a 3-dim index: search warns once, score_codes stays silent.
  std::vector<float> wide(3072, 0.1f);
  EXPECT_TRUE(idx.score_codes({"1111111111"}, wide).empty());
  EXPECT_FALSE(logs_.contains("dimension mismatch"));
  EXPECT_TRUE(idx.search(wide).empty());
  // The exact warning line is counted so a repeated or missing warning fails.
  int warnings = 0;
  for (const auto& l : logs_.lines())
    if (l == "[WARNING] core.semantic_index: Query embedding dimension mismatch; semantic search skipped.") ++warnings;
  EXPECT_EQ(warnings, 1);
}

TEST_F(SemanticIndexTest, LoadFailuresLeaveTheIndexUnavailable) {
  {
    // Missing files are an INFO-level fallback to keyword search, not an error.
    SemanticIndex idx(dir());  // no files at all
    EXPECT_FALSE(idx.load());
    EXPECT_TRUE(
        logs_.contains("[INFO] core.semantic_index: Semantic index not found; falling back to keyword search."));
  }
  // 10 codes beside 11 rows.
  std::vector<std::vector<float>> rows(11, unit({1, 2, 3}));
  std::vector<std::string> codes;
  for (int i = 0; i < 10; ++i)
    codes.push_back("000000000" + std::to_string(i));
  // 11 rows beside 10 codes is refused with an ERROR and leaves the index unavailable, so search
  // returns nothing.
  write_index(dir(), rows, codes);
  {
    SemanticIndex idx(dir());
    EXPECT_FALSE(idx.load());
    EXPECT_FALSE(idx.available());
    EXPECT_TRUE(idx.search(std::vector<float>{1, 2, 3}).empty());
    EXPECT_TRUE(logs_.contains("[ERROR] core.semantic_index: Semantic index shape/code mismatch; ignoring index."));
  }
  // A one-dimensional array is refused the same way.
  std::vector<float> flat = {1, 2, 3};
  ASSERT_TRUE(write_npy_float32(dir() + "/" + VECTORS_FILENAME, 3, 1, flat.data()));
  write_file_bytes(dir() + "/" + VECTORS_FILENAME,
                   npy_bytes("{'descr': '<f4', 'fortran_order': False, 'shape': (3,), }", 1, float_bytes(flat)));
  write_file_bytes(dir() + "/" + META_FILENAME, R"({"codes": ["a", "b", "c"]})");
  // A 1-D vectors array with three codes still fails to load, since rows need a second dimension.
  EXPECT_FALSE(SemanticIndex(dir()).load());
  // Object arrays and broken metadata are load failures with their reason.
  write_file_bytes(dir() + "/" + VECTORS_FILENAME,
                   npy_bytes("{'descr': '|O', 'fortran_order': False, 'shape': (3,), }", 1, float_bytes(flat)));
  // An object dtype is a logged load failure that carries the reader's reason text.
  EXPECT_FALSE(SemanticIndex(dir()).load());
  EXPECT_TRUE(logs_.contains("Semantic index load failed:"));
  EXPECT_TRUE(logs_.contains("object arrays are refused"));
  write_index(dir(), {unit({1, 0, 0})}, {"1"});
  // Truncated metadata JSON and metadata that is an array instead of an object are load failures
  // too.
  write_file_bytes(dir() + "/" + META_FILENAME, "{\"codes\": [\"1\"");
  EXPECT_FALSE(SemanticIndex(dir()).load());
  write_file_bytes(dir() + "/" + META_FILENAME, "[\"1\"]");
  EXPECT_FALSE(SemanticIndex(dir()).load());
  EXPECT_TRUE(logs_.contains("is not a JSON object"));
}

TEST_F(SemanticIndexTest, CodesAreTextAndALaterDuplicateRowWins) {
  fs::create_directories(dir());
  std::vector<float> flat;
  for (auto r : {unit({1, 0}), unit({0, 1}), unit({1, 1})})
    flat.insert(flat.end(), r.begin(), r.end());
  ASSERT_TRUE(write_npy_float32(dir() + "/" + VECTORS_FILENAME, 3, 2, flat.data()));
  // The first code is a JSON number and is kept as its decimal text; "8504409500" appears twice,
  // and there is no "model" key, so model() is empty.
  write_file_bytes(dir() + "/" + META_FILENAME, R"({"codes": [101210010, "8504409500", "8504409500"]})");
  SemanticIndex idx(dir());
  ASSERT_TRUE(idx.load());
  EXPECT_EQ(idx.codes()[0], "101210010");
  EXPECT_EQ(idx.model(), "");
  // The query (0,1) scores 1/sqrt 2 against row 2, which is (1,1) normalised, whereas row 1 would
  // give 1, so the later duplicate is the one kept.
  auto s = idx.score_codes({"8504409500", "101210010"}, std::vector<float>{0, 1});
  EXPECT_NEAR(s.at("8504409500"), 1 / std::sqrt(2.0), 1e-6);  // row 2, not row 1
  EXPECT_NEAR(s.at("101210010"), 0.0, 1e-6);
}

TEST_F(SemanticIndexTest, BatchSearchMatchesSingleSearches) {
  // 300 random unit rows of 16 dims; 70 queries cross the 64-query block boundary.
  std::mt19937 rng(7);
  // The fixed seed of 7 makes rows and queries the same on every run.
  std::normal_distribution<float> nd;
  std::vector<std::vector<float>> rows;
  std::vector<std::string> codes;
  for (int i = 0; i < 300; ++i) {
    std::vector<float> r(16);
    for (float& x : r)
      x = nd(rng);
    rows.push_back(unit(r));
    codes.push_back(std::to_string(1000000000 + i));
  }
  write_index(dir(), rows, codes);
  SemanticIndex idx(dir());
  ASSERT_TRUE(idx.load());
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 70; ++i) {
    std::vector<float> q(16);
    for (float& x : q)
      x = nd(rng) * 3;
    queries.push_back(q);
  }
  // The zero query and the wrong-length query must come back empty in their own slots without
  // disturbing the other queries.
  queries[5] = std::vector<float>(16, 0.0f);  // zero query
  queries[9] = std::vector<float>(8, 1.0f);   // wrong length
  auto batch = idx.search_batch(queries, 15);
  ASSERT_EQ(batch.size(), queries.size());
  EXPECT_TRUE(batch[5].empty());
  EXPECT_TRUE(batch[9].empty());
  for (size_t i = 0; i < queries.size(); ++i) {
    auto single = idx.search(queries[i], 15);
    ASSERT_EQ(batch[i].size(), single.size()) << i;
    for (size_t j = 0; j < single.size(); ++j) {
      // Scores may differ by float rounding between the batch and single paths, hence the 1e-5
      // tolerance and the comparison of code sets rather than order.
      EXPECT_NEAR(batch[i][j].second, single[j].second, 1e-5) << i << "/" << j;
    }
    // Same set of codes (order may differ only between near-equal scores).
    std::set<std::string> a, b;
    for (auto& h : batch[i])
      a.insert(h.first);
    for (auto& h : single)
      b.insert(h.first);
    EXPECT_EQ(a, b) << i;
  }
  // A brute-force check of one query's best hit.
  const auto& q = queries[0];
  // Rows are already unit length, so dividing the dot product by the query's length alone gives
  // the cosine.
  double qn = 0;
  for (float x : q)
    qn += x * x;
  qn = std::sqrt(qn);
  // -2 is below any possible cosine, so the first row always replaces it.
  double best = -2;
  std::string best_code;
  for (size_t r = 0; r < rows.size(); ++r) {
    double dot = 0;
    for (size_t j = 0; j < q.size(); ++j)
      dot += rows[r][j] * q[j];
    if (dot / qn > best) best = dot / qn, best_code = codes[r];
  }
  EXPECT_EQ(batch[0][0].first, best_code);
  EXPECT_NEAR(batch[0][0].second, best, 1e-5);
}
