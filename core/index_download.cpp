/*
 * Keeps two downloaded data sets current and reports each outcome as "ready", "updated" or
 * "failed". ensure_index fetches the CDN's index metadata and treats the installed vectors as
 * current when built_at, count and model match the stored metadata. Otherwise it streams the
 * vector file through ChunkWriter, which writes 1 MiB pieces to a temporary file while hashing
 * them, checks the size and SHA-256, and then swaps the file and the metadata into place.
 * ensure_cross_rulings downloads the rulings export in one piece, skips the import when its hash
 * matches the marker file and the table has rows, and otherwise imports it and rewrites the
 * marker.
 */
#include "index_download.h"

#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "text_util.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include "cross_rulings.h"
#include "db_core.h"
#include "http_client.h"
#include "install_key.h"
#include "log.h"
#include "pyjson.h"

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Shared by every function here, so all log lines carry the "core.index_download" source name.
const Logger log_("core.index_download");

// Incremental SHA-256 over OpenSSL's EVP interface.
class Sha256 {
 public:
  // The unique_ptr frees the OpenSSL context through EVP_MD_CTX_free on every path, including when
  // the constructor itself throws after allocation.
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 unavailable");
  }
  // Zero-length updates are skipped, so a null pointer with n == 0 never reaches OpenSSL.
  void update(const void* data, size_t n) {
    if (n > 0 && EVP_DigestUpdate(ctx_.get(), data, n) != 1) throw std::runtime_error("SHA-256 update failed");
  }
  // Finalises the digest over everything passed to update and returns it as hex, two characters
  // per byte (64 for SHA-256).
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) throw std::runtime_error("SHA-256 final failed");
    return text_util::to_hex(md, len);
  }

 private:
  // A function-pointer deleter, so the pointer type names the free routine directly.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// An empty base falls back to the default URL, and trailing slashes are stripped so "base + '/' +
// name" never doubles them; "…/cdn//" becomes "…/cdn".
std::string base_of(const std::string& base_url) {
  std::string b = base_url.empty() ? DEFAULT_INDEX_URL : base_url;
  while (!b.empty() && b.back() == '/')
    b.pop_back();
  return b;
}

// Every CDN request carries the same user agent and a catch-all Accept header; method and
// redirects keep HttpRequest's defaults.
HttpRequest cdn_get(const std::string& url, double timeout_s) {
  HttpRequest r;
  r.url = url;
  r.timeout_s = timeout_s;
  r.headers = {{"User-Agent", CDN_USER_AGENT}, {"Accept", "*/*"}};
  return r;
}

// The failure text of an answer, or "" when it is a complete 2xx answer.
std::string failure_of(const HttpResponse& resp) {
  // A transport error takes precedence over any status; a timeout keeps curl's text in
  // parentheses.
  if (!resp.error.empty()) return resp.timed_out ? "timed out (" + resp.error + ")" : resp.error;
  if (resp.status == 0) return "no answer";
  // Only 200–299 counts as success, so a 404 yields "HTTP Error 404" and a 304 is also a failure.
  if (resp.status < 200 || resp.status >= 300) return "HTTP Error " + std::to_string(resp.status);
  return "";
}

// A JSON file read as an object; anything unreadable or not an object gives an empty object.
ojson read_json_object(const fs::path& p) {
  // A missing file gives an empty object here as well, and callers treat that the same as "no
  // metadata".
  std::ifstream in(p, std::ios::binary);
  if (!in) return ojson::object();
  std::stringstream buf;
  buf << in.rdbuf();
  try {
    ojson v = ojson::parse(buf.str());
    return v.is_object() ? v : ojson::object();
  } catch (const std::exception&) {
    return ojson::object();
  }
}

// A missing key yields a null value, so two objects that both lack a key compare equal on it.
ojson member(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? ojson() : *it;
}

// Covers both signed and unsigned integer storage; a float such as 384.0 is rejected.
bool is_int(const ojson& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// Streams the body into `file` in CHUNK_BYTES pieces, hashing as it writes.
struct ChunkWriter {
  // Not owned: the caller opens and closes this file.
  std::FILE* file;
  Sha256& hash;
  const IndexProgress& progress;
  // Collects incoming bytes until it holds exactly CHUNK_BYTES; it is reserved to that size up
  // front.
  std::string buffer;
  int64_t written = 0;
  // Announced length from the progress callback, 0 when unknown.
  int64_t total = 0;
  // Set by flush on a failed write; take then returns false, which aborts the download.
  std::string write_error;

  // Bytes are hashed only after they reach the file, so the digest covers exactly what was
  // written.
  bool flush() {
    if (buffer.empty()) return true;
    if (std::fwrite(buffer.data(), 1, buffer.size(), file) != buffer.size()) {
      write_error = "write to the temporary file failed";
      return false;
    }
    hash.update(buffer.data(), buffer.size());
    written += static_cast<int64_t>(buffer.size());
    buffer.clear();
    if (progress) progress(written, total);
    return true;
  }

  // Splits input across chunk boundaries. With a 1 MiB chunk holding 1,000,000 bytes, a
  // 100,000-byte callback appends 48,576 bytes, flushes, then keeps 51,424 bytes in the buffer.
  bool take(const char* p, size_t n) {
    while (n > 0) {
      size_t room = CHUNK_BYTES - buffer.size();
      size_t part = n < room ? n : room;
      buffer.append(p, part);
      p += part;
      n -= part;
      if (buffer.size() == CHUNK_BYTES && !flush()) return false;
    }
    return true;
  }
};

// Flushes stdio, then fsyncs on POSIX so the data is on disk before the rename. The file is always
// closed, and the result is true only when every step succeeded.
bool sync_and_close(std::FILE* f) {
  bool ok = std::fflush(f) == 0;
#ifndef _WIN32
  if (ok) ok = ::fsync(fileno(f)) == 0;
#endif
  return std::fclose(f) == 0 && ok;
}

}  // namespace

// One-shot digest of an in-memory buffer.
std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes.data(), bytes.size());
  return h.hex();
}

// A step that fails deletes the temporary file and returns "failed", leaving the installed vectors
// and metadata as they were.
std::string ensure_index(const std::string& data_dir, const std::string& base_url, const IndexProgress& progress) {
  const fs::path dir(data_dir);
  const fs::path vec_path = dir / VECTORS_NAME;
  const fs::path meta_path = dir / META_NAME;
  const fs::path tmp_path = dir / (std::string(VECTORS_NAME) + ".tmp");
  std::error_code ec;
  // The error is ignored; a missing directory surfaces later as a failure to create the temporary
  // file.
  fs::create_directories(dir, ec);
  const std::string base = base_of(base_url);

  // 1. The CDN's metadata.
  ojson remote;
  try {
    // Metadata is fetched on every call, so being "ready" requires the CDN to be reachable.
    HttpResponse resp = http_request(cdn_get(base + "/" + META_NAME, META_TIMEOUT));
    std::string failure = failure_of(resp);
    if (!failure.empty()) throw std::runtime_error(failure);
    // A parse error throws and is caught below, just like a transport failure.
    remote = ojson::parse(resp.body);
    if (!remote.is_object()) throw std::runtime_error("metadata is not a JSON object");
  } catch (const std::exception& e) {
    log_.warning(std::string("Semantic index metadata unavailable: ") + e.what());
    return "failed";
  }

  // 2. Current when the installed copy was made from the same build.
  if (fs::exists(vec_path, ec)) {
    // Without readable local metadata, local is empty and the file is downloaded again even though
    // vectors exist.
    ojson local = read_json_object(meta_path);
    // Keys missing on both sides compare equal as nulls.
    if (!local.empty() && member(local, "built_at") == member(remote, "built_at") &&
        member(local, "count") == member(remote, "count") && member(local, "model") == member(remote, "model")) {
      return "ready";
    }
  }

  const ojson count = member(remote, "count");
  const ojson dim = member(remote, "dim");
  // Stays empty when count or dim is not an integer, and the size check is then skipped.
  std::optional<uint64_t> expected;
  // Four bytes per value plus the fixed header; for example, 1000 × 384 × 4 + 128 = 1,536,128
  // bytes.
  if (is_int(count) && is_int(dim))
    expected = static_cast<uint64_t>(count.get<int64_t>() * dim.get<int64_t>() * 4) + NPY_HEADER_BYTES;

  // 3. Download into the temporary file.
  std::string digest;
  // Taken from the file on disk, not from the byte counter.
  uint64_t size = 0;
  try {
    // "wb" truncates any leftover temporary file from an earlier run.
    std::FILE* f = std::fopen(tmp_path.string().c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + tmp_path.string());
    Sha256 hash;
    // The total starts at 0 until the progress callback reports the announced length.
    ChunkWriter writer{f, hash, progress, {}, 0, 0, {}};
    writer.buffer.reserve(CHUNK_BYTES);
    // Writing happens inside the data callback, and the progress callback only records the total;
    // progress reports come from flush instead.
    HttpResponse resp = http_download(
        cdn_get(base + "/" + VECTORS_NAME, VECTORS_TIMEOUT),
        [&writer](const char* p, size_t n) { return writer.take(p, n); },
        [&writer](int64_t, int64_t total) { writer.total = total > 0 ? total : 0; });
    // When the writer aborted the transfer, its own reason is reported instead of the transport's.
    std::string failure = !writer.write_error.empty() ? writer.write_error : failure_of(resp);
    // The last partial chunk is written and hashed only when the transfer succeeded.
    if (failure.empty() && !writer.flush()) failure = writer.write_error;
    // The file is closed on every path, and an earlier failure message is kept ahead of a close
    // failure.
    if (!sync_and_close(f) && failure.empty()) failure = "closing the temporary file failed";
    if (!failure.empty()) throw std::runtime_error(failure);
    // Finalised only after the last flush, so the digest covers the whole file.
    digest = hash.hex();
    size = fs::file_size(tmp_path);
  } catch (const std::exception& e) {
    log_.error(std::string("Semantic index download failed: ") + e.what());
    fs::remove(tmp_path, ec);
    return "failed";
  }

  // 4. Size and checksum.
  if (expected && size != *expected) {
    // A short or long file is discarded even when its checksum would match.
    log_.error("Semantic index size mismatch: got " + std::to_string(size) + ", expected " + std::to_string(*expected));
    fs::remove(tmp_path, ec);
    return "failed";
  }
  const ojson sha = member(remote, "sha256");
  // An absent or empty sha256 field skips the checksum check.
  if (sha.is_string() && !sha.get<std::string>().empty() && sha.get<std::string>() != digest) {
    log_.error("Semantic index checksum mismatch; discarding download.");
    fs::remove(tmp_path, ec);
    return "failed";
  }

  // 5. Install. The old metadata goes first, so that a crash between the two steps leaves a
  // vector file without metadata (re-downloaded next time) rather than vectors under old codes.
  std::optional<std::string> old_meta;
  // Kept in memory so the old metadata can be restored if the rename fails.
  if (fs::exists(meta_path, ec)) {
    std::ifstream in(meta_path, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    old_meta = buf.str();
  }
  // Removed before the rename, for the reason given in the comment above.
  fs::remove(meta_path, ec);
  // The error from the remove above is overwritten here, so only the rename's error decides.
  fs::rename(tmp_path, vec_path, ec);
  if (ec) {
    log_.error("Semantic index download failed: cannot move " + tmp_path.string() + " into place: " + ec.message());
    fs::remove(tmp_path, ec);
    try {
      // Restoring the old metadata pairs it again with the untouched old vector file; a failed
      // restore is ignored.
      if (old_meta) atomic_write_file(meta_path.string(), *old_meta);  // the old index stays usable
    } catch (const std::exception&) {
    }
    return "failed";
  }
  try {
    // The remote metadata is written only after the vectors are in place, making it the marker of
    // a completed install.
    atomic_write_file(meta_path.string(), py_dumps(remote));
  } catch (const std::exception& e) {
    // Without metadata the new vectors are not loaded and the next start downloads them again.
    log_.error(std::string("Semantic index download failed: ") + e.what());
    return "failed";
  }
  log_.info("Semantic index updated (" + std::to_string(size) + " bytes)");
  return "updated";
}

// Unlike ensure_index, this downloads the whole export into memory and hashes the response body.
std::string ensure_cross_rulings(SqlConnection& conn, const std::string& data_dir, const std::string& base_url,
                                 double timeout_s) {
  const fs::path dir(data_dir);
  const fs::path marker_path = dir / CROSS_MARKER_NAME;
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string base = base_of(base_url);

  // Uses the caller's timeout rather than a fixed one.
  HttpResponse resp = http_request(cdn_get(base + "/" + CROSS_NAME, timeout_s));
  std::string failure = failure_of(resp);
  if (!failure.empty()) {
    log_.warning("CROSS rulings unavailable: " + failure);
    return "failed";
  }
  // The hash is taken on the raw bytes, so any change to the export's text triggers a re-import.
  const std::string digest = sha256_hex(resp.body);

  try {
    // An empty table forces a re-import even when the marker matches, and a NULL count counts as
    // 0.
    const int64_t stored = conn.query_int("SELECT COUNT(*) FROM cbp_rulings").value_or(0);
    const ojson marker = read_json_object(marker_path);
    const ojson marked = member(marker, "sha256");
    // A missing or non-string marker hash never matches.
    if (marked.is_string() && marked.get<std::string>() == digest && stored > 0) return "ready";
  } catch (const std::exception& e) {
    log_.error(std::string("CROSS rulings import failed: ") + e.what());
    return "failed";
  }

  nlohmann::json rulings;
  try {
    // Parsed with plain json rather than ordered_json, since key order does not matter for the
    // import.
    rulings = nlohmann::json::parse(resp.body);
    if (!rulings.is_array()) throw std::runtime_error("the export is not a JSON list");
  } catch (const std::exception& e) {
    log_.error(std::string("CROSS rulings parse failed: ") + e.what());
    return "failed";
  }

  // Whatever save_rulings does with rows already in the table decides the result of a re-import.
  const int saved = save_rulings(conn, rulings);
  // An empty list is not a failure: it gets a marker and reports "updated" with 0 rulings.
  if (saved == 0 && !rulings.empty()) return "failed";

  ojson marker;
  marker["sha256"] = digest;
  // Records the export's entry count, which can differ from the number actually saved.
  marker["count"] = rulings.size();
  try {
    // Written last, so a crash before this point means the next start imports again.
    atomic_write_file(marker_path.string(), py_dumps(marker));
  } catch (const std::exception& e) {
    // The rulings are in; without the marker the next start imports the same export again.
    log_.warning(std::string("CROSS rulings marker not written: ") + e.what());
  }
  log_.info("CROSS rulings imported (" + std::to_string(saved) + " rulings)");
  return "updated";
}

// Catches exceptions thrown while getting the connection or data directory from DatabaseCore, as
// well as those from the import.
std::string ensure_cross_rulings(DatabaseCore& db, const std::string& base_url, double timeout_s) {
  try {
    return ensure_cross_rulings(db.connection(), db.data_dir(), base_url, timeout_s);
  } catch (const std::exception& e) {
    log_.error(std::string("CROSS rulings import failed: ") + e.what());
    return "failed";
  }
}
