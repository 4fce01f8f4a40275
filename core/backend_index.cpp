/*
 * Builds the semantic index of the catalog by sending each line's heading path to the backend's
 * /api/embed in batches. Each returned vector is scaled to unit length and appended to a .npy
 * float32 matrix, one row per line in catalog order. A JSON meta file then records the codes in
 * the same order with the model, dimension, count, build time and the SHA-256 of the vector file.
 * Both files are written under ".tmp" names and renamed into place only after every batch and
 * write has succeeded.
 */
#include "backend_index.h"

#include <openssl/evp.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "http_client.h"
#include "log.h"
#include "text_util.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace backend_index {

// The header is padded to exactly NPY_HEADER_BYTES, so the rows always start at that offset. For 3
// rows of 512 it describes shape (3, 512) as little-endian float32 in C order.
std::string npy_header(size_t rows, size_t cols) {
  std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(rows) + ", " +
                     std::to_string(cols) + "), }";
  // magic (6) + version (2) + header length (2) + dict padded with blanks and ended by '\n'.
  size_t body = NPY_HEADER_BYTES - 10;
  // The rule is that the dict plus its closing newline must fit in the padded space; when it does
  // not, the result is empty.
  if (dict.size() + 1 > body) return {};
  dict.append(body - dict.size() - 1, ' ');
  dict += '\n';
  std::string h = "\x93NUMPY";
  h += '\x01';
  h += '\x00';
  // The header length is stored as two bytes, little-endian, low byte first.
  h += static_cast<char>(body & 0xff);
  h += static_cast<char>((body >> 8) & 0xff);
  return h + dict;
}

// Hashes in 1 MiB chunks and returns the hex digest, or "" when the file cannot be opened.
std::string sha256_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read is short and sets the failure bit, but gcount still holds its bytes, so the
    // file's tail is hashed.
    if (f.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(f.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  return text_util::to_hex(md, n);
}

EmbedBatchResult embed_batch(const std::string& base_url, const std::string& hwid,
                             const std::vector<std::string>& texts, const std::string& model, int dim,
                             const std::string& task_type) {
  EmbedBatchResult res;
  std::string base = base_url;
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  HttpRequest req;
  req.url = base + "/api/embed";
  req.method = "POST";
  req.timeout_s = 120;
  // No "Expect: 100-continue" round trip: it costs a second per request against cpp-httplib.
  req.headers = {{"Content-Type", "application/json"},
                 {"Accept", "application/json"},
                 {"User-Agent", "Tarvexa/2.0.0"},
                 {"Expect", ""}};
  req.body =
      json{{"hwid", hwid}, {"model", model}, {"texts", texts}, {"task_type", task_type}, {"output_dimensionality", dim}}
          .dump();
  HttpResponse r = http_request(req);
  // Any transport failure reports the backend as offline, whatever its cause.
  if (!r.transport_ok()) {
    res.error = "Embedding backend offline: " + r.error;
    return res;
  }
  // The body is parsed before the status check so that the backend's error text can be appended to
  // an HTTP error.
  json body = json::parse(r.body, nullptr, false);
  if (r.status != 200) {
    res.error = "HTTP " + std::to_string(r.status);
    if (body.is_object() && body.contains("error") && body["error"].is_string())
      res.error += ": " + body["error"].get<std::string>();
    return res;
  }
  if (!body.is_object() || !body.contains("embeddings") || !body["embeddings"].is_array()) {
    res.error = "Embedding backend returned no embeddings";
    return res;
  }
  if (body.contains("model") && body["model"].is_string()) res.model = body["model"].get<std::string>();
  for (const auto& e : body["embeddings"]) {
    std::vector<float> v;
    if (e.is_object() && e.contains("values") && e["values"].is_array()) {
      v.reserve(e["values"].size());
      for (const auto& x : e["values"])
        v.push_back(x.is_number() ? x.get<float>() : 0.0f);
    }
    res.vectors.push_back(std::move(v));
  }
  // The result is ok only when there is exactly one vector per text sent.
  if (res.vectors.size() != texts.size()) {
    res.error = "Embedding count mismatch: expected " + std::to_string(texts.size()) + ", got " +
                std::to_string(res.vectors.size());
    return res;
  }
  res.ok = true;
  return res;
}

BuildResult build_index(const std::vector<backend_catalog::CatalogLine>& lines, const BuildOptions& o) {
  Logger log("build_index");
  BuildResult res;
  if (lines.empty()) {
    res.error = "the catalog holds no lines";
    return res;
  }
  std::error_code ec;
  fs::create_directories(o.out_dir, ec);
  fs::path vec_path = fs::path(o.out_dir) / VECTORS_NAME, meta_path = fs::path(o.out_dir) / META_NAME;
  fs::path vec_tmp = vec_path.string() + ".tmp", meta_tmp = meta_path.string() + ".tmp";
  std::ofstream out(vec_tmp, std::ios::binary | std::ios::trunc);
  if (!out) {
    res.error = "cannot write " + vec_tmp.string();
    return res;
  }
  // The row count is written up front because every line must yield a row; any failed batch aborts
  // the whole build.
  std::string header = npy_header(lines.size(), static_cast<size_t>(o.dim));
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  std::string engine_model;
  std::vector<std::string> texts;
  // If EMBED_BATCH were 100, 250 lines would be sent as rows 0-99, 100-199 and 200-249. A failure
  // is reported with that inclusive range.
  for (size_t start = 0; start < lines.size(); start += EMBED_BATCH) {
    size_t end = std::min(lines.size(), start + EMBED_BATCH);
    texts.clear();
    for (size_t i = start; i < end; ++i)
      texts.push_back(lines[i].path.empty() ? lines[i].description : lines[i].path);
    EmbedBatchResult b = embed_batch(o.backend_url, o.hwid, texts, o.model, o.dim, "RETRIEVAL_DOCUMENT");
    if (!b.ok) {
      out.close();
      fs::remove(vec_tmp, ec);
      res.error = "lines " + std::to_string(start) + "-" + std::to_string(end - 1) + ": " + b.error;
      return res;
    }
    // The model name the backend reports for the first batch is the one recorded in the meta file.
    if (start == 0) engine_model = b.model;
    for (auto& v : b.vectors) {
      if (v.size() != static_cast<size_t>(o.dim)) {
        out.close();
        fs::remove(vec_tmp, ec);
        res.error = "the backend answered " + std::to_string(v.size()) + " values, expected " + std::to_string(o.dim);
        return res;
      }
      // Unit rows make a plain dot product equal the cosine similarity; for example, (3, 4) is
      // written as (0.6, 0.8). An all-zero vector is written unchanged.
      double norm = 0;
      for (float x : v)
        norm += double(x) * x;
      norm = std::sqrt(norm);
      if (norm > 0)
        for (float& x : v)
          x = static_cast<float>(x / norm);
      out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
    }
    if (o.progress) o.progress(end, lines.size());
  }
  // Closing flushes the buffer, so write errors show in the stream state only after this call.
  out.close();
  if (!out) {
    fs::remove(vec_tmp, ec);
    res.error = "write failed: " + vec_tmp.string();
    return res;
  }
  // The hash covers exactly the bytes written, header included, and is stored in the meta file.
  res.sha256 = sha256_file(vec_tmp.string());
  res.vector_bytes = fs::file_size(vec_tmp, ec);

  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char built[32];
  std::strftime(built, sizeof built, "%Y-%m-%dT%H:%M:%SZ", &tm);
  // codes[i] names row i of the vector matrix.
  json codes = json::array();
  for (const auto& l : lines)
    codes.push_back(l.code);
  // The requested model is recorded when the backend named none.
  res.model = engine_model.empty() ? o.model : engine_model;
  json meta{{"codes", codes},        {"model", res.model}, {"dim", o.dim},
            {"count", lines.size()}, {"built_at", built},  {"sha256", res.sha256}};
  {
    std::ofstream m(meta_tmp, std::ios::binary | std::ios::trunc);
    m << meta.dump();
    m.close();
    if (!m) {
      fs::remove(vec_tmp, ec);
      fs::remove(meta_tmp, ec);
      res.error = "write failed: " + meta_tmp.string();
      return res;
    }
  }
  // The vectors are renamed first and the meta file only when that rename succeeded.
  fs::rename(vec_tmp, vec_path, ec);
  if (!ec) fs::rename(meta_tmp, meta_path, ec);
  if (ec) {
    res.error = "cannot install the index files: " + ec.message();
    return res;
  }
  res.count = lines.size();
  res.ok = true;
  log.info("Semantic index written: " + std::to_string(res.count) + " codes x " + std::to_string(o.dim) + " dims, " +
           std::to_string(res.vector_bytes) + " bytes, model " + res.model);
  return res;
}

}  // namespace backend_index
