/*
 * Serves the backend's HTTP API: it checks requests to /api/gemini, /api/embed and /api/manifest,
 * and streams files from the CDN directory under /cdn/. When an API key is configured, model
 * requests are forwarded to the upstream model service; otherwise they are answered locally by the
 * offline extraction, agent and embedding code. Shared state lives in BackendService::Impl: a
 * catalog matcher loaded once on a background task, an exclusion set reloaded when its file or the
 * UTC day changes, and per-installation monthly document counts kept in SQLite or in memory. For
 * documents, handle_gemini checks the fair-use allowance before answering and counts the document
 * only after a successful reply.
 */
#include "backend_service.h"

#include <openssl/evp.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <unordered_map>

#include "backend_agent.h"
#include "backend_catalog.h"
#include "http_client.h"
#include "invoice_text.h"
#include "log.h"
#include "offline_embedding.h"
#include "offline_extraction.h"
#include "sqlite_db.h"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace backend {

namespace {

// Function-local static, so the logger is built on first use and then shared by every helper in
// this file.
const Logger& blog() {
  static Logger l("backend_service");
  return l;
}

// A text part that starts with this lead carries spreadsheet content; offline_document strips the
// lead and sends the rest to CSV extraction.
constexpr const char* kSpreadsheetLead = "Trade document (invoice/packing list) extracted from Excel:";
constexpr const char* kDefaultEmbedModel = "gemini-embedding-001";
// With the charset named, cpp-httplib leaves answers uncompressed: Brotli on a 300 KB embedding
// answer costs far more time than the loopback transfer it saves.
constexpr const char* kJsonType = "application/json; charset=utf-8";

using Reply = BackendService::Reply;

// Every error is sent as a JSON object {"error": message} with the given HTTP status.
Reply error_reply(int status, const std::string& message) { return Reply{status, json{{"error", message}}.dump()}; }

// gmtime_r gives UTC, so usage months roll over at UTC midnight and not in local time; "YYYY-MM"
// is 7 characters plus the terminator, which fits in buf.
std::string utc_month() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[8];
  std::strftime(buf, sizeof buf, "%Y-%m", &tm);
  return buf;
}

// The UTC day is the reload key for the exclusion set, so that set is rebuilt at least once per
// UTC day.
std::string utc_today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

bool valid_model_name(const std::string& m) {
  // The first character must be alphanumeric, followed by at most 99 more, so names are 1 to 100
  // characters long. regex_match must cover the whole string, which keeps '/', ':' and '?' out of
  // the upstream URL path the model is spliced into.
  static const std::regex re(R"([A-Za-z0-9][A-Za-z0-9._\-]{0,99})");
  return std::regex_match(m, re);
}

// Whitespace and line breaks are dropped before decoding. Empty input decodes to an empty string
// rather than failing, and a stripped length that is not a multiple of 4 is rejected.
std::optional<std::string> base64_decode(const std::string& in) {
  std::string s;
  s.reserve(in.size());
  for (char c : in)
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') s += c;
  if (s.empty()) return std::string();
  if (s.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock writes 3 bytes for every 4 characters, including zero bytes for padding, so
  // trailing '=' characters are counted and cut off. For example, 8 characters ending in "=" give
  // n = 6 and pad = 1, so 5 bytes are kept.
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (s.back() == '=') ++pad;
  if (s.size() >= 2 && s[s.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Checks the shape of `contents` (list of content objects with parts). Returns an error text.
std::string check_contents(const json& contents) {
  // Returns the first problem found, or an empty string when the shape is valid; role is optional
  // but, when present, must be "user" or "model".
  if (!contents.is_array() || contents.empty()) return "contents must be a non-empty list";
  for (size_t i = 0; i < contents.size(); ++i) {
    const json& c = contents[i];
    std::string at = "contents[" + std::to_string(i) + "]";
    if (!c.is_object()) return at + " must be an object";
    if (c.contains("role") && !(c["role"].is_string() && (c["role"] == "user" || c["role"] == "model")))
      return at + ".role must be \"user\" or \"model\"";
    auto parts = c.find("parts");
    if (parts == c.end() || !parts->is_array() || parts->empty()) return at + ".parts must be a non-empty list";
    for (size_t j = 0; j < parts->size(); ++j) {
      const json& p = (*parts)[j];
      std::string pat = at + ".parts[" + std::to_string(j) + "]";
      if (!p.is_object()) return pat + " must be an object";
      bool has_text = p.contains("text"), has_data = p.contains("inline_data");
      // Exactly one of text and inline_data is required; a part with both or with neither is
      // rejected.
      if (has_text == has_data) return pat + " must hold either text or inline_data";
      if (has_text && !p["text"].is_string()) return pat + ".text must be a string";
      if (has_data) {
        const json& d = p["inline_data"];
        if (!d.is_object() || !d.contains("mime_type") || !d["mime_type"].is_string() || !d.contains("data") ||
            !d["data"].is_string())
          return pat + ".inline_data must hold the strings mime_type and data";
      }
    }
  }
  return {};
}

// Wraps the text in the minimal generateContent answer shape, so clients parse offline answers the
// same way as upstream ones; the warning is added as an extra top-level field only when it is
// non-empty.
std::string gemini_answer(const std::string& text, const std::string& warning) {
  ordered_json part{{"text", text}};
  ordered_json cand{
      {"content", {{"parts", ordered_json::array({part})}, {"role", "model"}}}, {"finishReason", "STOP"}, {"index", 0}};
  ordered_json out{{"candidates", ordered_json::array({cand})}, {"modelVersion", OFFLINE_MODEL_VERSION}};
  if (!warning.empty()) out["warning"] = warning;
  return out.dump();
}

// The answer text of an upstream error body, or "HTTP {status}".
std::string upstream_error_text(const HttpResponse& r) {
  // Parsed without exceptions. Both the {"error": "text"} form and the {"error": {"message": ...}}
  // form are accepted; any other body yields "HTTP {status}".
  json b = json::parse(r.body, nullptr, false);
  if (b.is_object()) {
    auto e = b.find("error");
    if (e != b.end()) {
      if (e->is_string()) return e->get<std::string>();
      if (e->is_object() && e->contains("message") && (*e)["message"].is_string())
        return (*e)["message"].get<std::string>();
    }
  }
  return "HTTP " + std::to_string(r.status);
}

// The type is chosen by suffix only; any suffix other than .json, .txt and .csv is served as a
// generic binary stream.
std::string mime_for(const std::string& name) {
  auto ends = [&](const char* s) {
    size_t n = strlen(s);
    return name.size() >= n && name.compare(name.size() - n, n, s) == 0;
  };
  if (ends(".json")) return kJsonType;
  if (ends(".txt")) return "text/plain; charset=utf-8";
  if (ends(".csv")) return "text/csv; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

// Exactly 16 characters, each a digit or a lower-case a to f; upper-case hex is rejected.
bool valid_hwid(const std::string& hwid) {
  if (hwid.size() != 16) return false;
  for (char c : hwid)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Only letters, digits, '.', '_' and '-' are allowed, and '/' is never allowed, so the name is a
// single path component. A leading dot and any ".." are refused, which keeps requests inside the
// CDN directory and away from dot files.
bool valid_cdn_name(const std::string& name) {
  if (name.empty() || name.size() > 128 || name[0] == '.') return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
  return name.find("..") == std::string::npos;
}

// Comments are allowed in the file (the last parse argument). Only keys that are present with the
// expected JSON type override o; all others keep the values they already had. Returns false only
// when the file is unreadable or is not a JSON object.
bool load_options_file(const std::string& path, BackendOptions& o, std::string& error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    error = "cannot read " + path;
    return false;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  json j = json::parse(ss.str(), nullptr, false, true);
  if (j.is_discarded() || !j.is_object()) {
    error = path + " is not a JSON object";
    return false;
  }
  fs::path base = fs::path(path).parent_path();
  auto str = [&](const char* k, std::string& dst, bool is_path) {
    if (!j.contains(k) || !j[k].is_string()) return;
    std::string v = j[k].get<std::string>();
    // Relative paths are resolved against the options file's folder. For example, conf/opts.json
    // with cdn_dir "../cdn" gives conf/../cdn, which normalises to "cdn".
    if (is_path && !v.empty() && fs::path(v).is_relative()) v = (base / v).lexically_normal().string();
    dst = v;
  };
  str("host", o.host, false);
  str("cdn_dir", o.cdn_dir, true);
  str("manifest_file", o.manifest_file, true);
  str("catalog_path", o.catalog_path, true);
  str("exclusions_file", o.exclusions_file, true);
  str("usage_db", o.usage_db, true);
  str("upstream_url", o.upstream_url, false);
  if (j.contains("port") && j["port"].is_number_integer()) o.port = j["port"].get<int>();
  if (j.contains("monthly_document_allowance") && j["monthly_document_allowance"].is_number_integer())
    o.monthly_document_allowance = j["monthly_document_allowance"].get<int>();
  // is_number_unsigned refuses negative numbers, so a negative limit leaves the default in place.
  if (j.contains("max_body_bytes") && j["max_body_bytes"].is_number_unsigned())
    o.max_body_bytes = j["max_body_bytes"].get<size_t>();
  if (j.contains("upstream_timeout_s") && j["upstream_timeout_s"].is_number())
    o.upstream_timeout_s = j["upstream_timeout_s"].get<double>();
  // The key comes from the environment variable named by api_key_env (GEMINI_API_KEY by default);
  // an unset or empty variable leaves o.api_key as it was. A non-empty key switches the service to
  // proxy mode.
  std::string key_env = "GEMINI_API_KEY";
  str("api_key_env", key_env, false);
  if (const char* k = std::getenv(key_env.c_str()); k && *k) o.api_key = k;
  return true;
}

// Usage counts and exclusions each have their own mutex, so a slow SQLite write never blocks an
// exclusion lookup; the catalog needs no mutex because call_once and the shared future guard it.
struct BackendService::Impl {
  BackendOptions opt;
  // A shared_future lets any number of request threads call get() on the same result; a null
  // matcher means no catalog is available.
  std::shared_future<std::shared_ptr<const backend_catalog::CatalogMatcher>> catalog;
  std::once_flag catalog_once;

  std::mutex usage_mutex;
  std::unique_ptr<SqlConnection> usage_db;
  // Keys have the form hwid + "/" + month; these counts are lost when the process restarts.
  std::unordered_map<std::string, int64_t> usage_memory;  // when no database is configured

  std::mutex excl_mutex;
  std::shared_ptr<const offline_extraction::ExclusionSet> exclusions;
  fs::file_time_type exclusions_mtime{};
  std::string exclusions_day;

  explicit Impl(BackendOptions o) : opt(std::move(o)) {
    // Without an explicit exclusions file, the service looks for section301_exclusions.json in the
    // CDN directory.
    if (opt.exclusions_file.empty() && !opt.cdn_dir.empty())
      opt.exclusions_file = (fs::path(opt.cdn_dir) / "section301_exclusions.json").string();
    if (!opt.usage_db.empty()) {
      try {
        if (fs::path(opt.usage_db).has_parent_path()) fs::create_directories(fs::path(opt.usage_db).parent_path());
        usage_db = std::make_unique<SqlConnection>(opt.usage_db);
        // SQLite waits up to 5000 ms on a locked database, and WAL mode lets reads go on beside a
        // writer.
        usage_db->set_busy_timeout(5000);
        usage_db->exec("PRAGMA journal_mode=WAL");
        usage_db->exec(
            "CREATE TABLE IF NOT EXISTS usage_counts (hwid TEXT NOT NULL, month TEXT NOT NULL, "
            "documents INTEGER NOT NULL DEFAULT 0, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
            "PRIMARY KEY (hwid, month))");
      } catch (const std::exception& e) {
        blog().error(std::string("Usage database unavailable, counting in memory: ") + e.what());
        usage_db.reset();
      }
    }
  }

  void start_catalog() {
    // call_once starts the load exactly once, even when preload in the constructor and the first
    // request race each other.
    std::call_once(catalog_once, [this] {
      std::string path = opt.catalog_path, key = opt.catalog_db_key;
      int dim = opt.matcher_dim;
      // The task captures copies of the path, key and dim, so it never reads Impl. A load failure
      // is logged and yields a null matcher, and callers then work without subheadings.
      catalog =
          std::async(std::launch::async, [path, key, dim]() -> std::shared_ptr<const backend_catalog::CatalogMatcher> {
            if (path.empty()) return nullptr;
            auto r = backend_catalog::read_catalog_file(path, key);
            if (!r.ok) {
              Logger("backend_service").error("Catalog not loaded (" + r.error + "); subheadings disabled.");
              return nullptr;
            }
            return std::make_shared<const backend_catalog::CatalogMatcher>(std::move(r.lines), dim);
          }).share();
    });
  }

  // Blocks until the background load has finished; the result may be null.
  std::shared_ptr<const backend_catalog::CatalogMatcher> matcher() {
    start_catalog();
    return catalog.get();
  }

  // The set is rebuilt when none is cached, when the file's modification time changes, or when the
  // UTC day changes. A missing file drops the cached set and returns null. A set is still
  // installed after a load error, with a warning, so the load is retried only when the time or the
  // day changes.
  std::shared_ptr<const offline_extraction::ExclusionSet> current_exclusions() {
    std::lock_guard<std::mutex> lk(excl_mutex);
    if (opt.exclusions_file.empty()) return nullptr;
    std::error_code ec;
    auto mtime = fs::last_write_time(opt.exclusions_file, ec);
    if (ec) {
      exclusions.reset();
      return nullptr;
    }
    std::string today = utc_today();
    if (!exclusions || mtime != exclusions_mtime || today != exclusions_day) {
      std::string err;
      auto set = offline_extraction::ExclusionSet::from_file(opt.exclusions_file, today, &err);
      if (!err.empty()) blog().warning("Exclusion dataset not loaded: " + err);
      exclusions = std::make_shared<const offline_extraction::ExclusionSet>(std::move(set));
      exclusions_mtime = mtime;
      exclusions_day = today;
    }
    return exclusions;
  }

  // Counts one document for the installation and returns the count of this month.
  int64_t count_document(const std::string& hwid) {
    // The three statements run in one transaction that is committed after the read-back, so the
    // returned count includes this document. INSERT OR IGNORE creates a zero row on the first
    // document of the month, and the UPDATE then raises it; for example, a first document gives 0
    // + 1 = 1. Any failure is logged and 0 is returned.
    std::lock_guard<std::mutex> lk(usage_mutex);
    std::string month = utc_month();
    if (!usage_db) return ++usage_memory[hwid + "/" + month];
    try {
      Transaction tx(*usage_db, true);
      usage_db->prepare("INSERT OR IGNORE INTO usage_counts (hwid, month, documents) VALUES (?, ?, 0)")
          .bind_all(hwid, month)
          .run();
      usage_db
          ->prepare(
              "UPDATE usage_counts SET documents = documents + 1, updated_at = CURRENT_TIMESTAMP WHERE hwid = ? AND "
              "month = ?")
          .bind_all(hwid, month)
          .run();
      auto& q = usage_db->prepare("SELECT documents FROM usage_counts WHERE hwid = ? AND month = ?");
      q.bind_all(hwid, month);
      // When no row exists the count is 0; the statement is reset after its single step.
      int64_t n = q.step() ? q.get_int(0) : 0;
      q.reset();
      tx.commit();
      return n;
    } catch (const std::exception& e) {
      blog().error(std::string("Usage count failed: ") + e.what());
      return 0;
    }
  }

  // A read-only version of count_document: it never creates a row and returns 0 both when no row
  // exists and when the read fails.
  int64_t documents_this_month(const std::string& hwid) {
    std::lock_guard<std::mutex> lk(usage_mutex);
    std::string month = utc_month();
    if (!usage_db) {
      auto it = usage_memory.find(hwid + "/" + month);
      return it == usage_memory.end() ? 0 : it->second;
    }
    try {
      auto& q = usage_db->prepare("SELECT documents FROM usage_counts WHERE hwid = ? AND month = ?");
      q.bind_all(hwid, month);
      int64_t n = q.step() ? q.get_int(0) : 0;
      q.reset();
      return n;
    } catch (const std::exception& e) {
      blog().error(std::string("Usage read failed: ") + e.what());
      return 0;
    }
  }

  std::string fair_use_warning(int64_t count) const {
    // The notice starts only above the allowance: with an allowance of 100, a count of 100 gives
    // no warning and 101 gives the notice.
    if (count <= opt.monthly_document_allowance) return {};
    return "Fair-use notice: this installation has parsed " + std::to_string(count) +
           " documents this month, above the monthly allowance of " + std::to_string(opt.monthly_document_allowance) +
           ". Parsing continues; please contact us about a plan.";
  }

  // Removes the key from any text that leaves the service (logs, answers).
  std::string scrub(std::string text) const {
    // The empty-key guard matters: find("") always returns 0, so the loop below would insert "***"
    // without end.
    if (opt.api_key.empty()) return text;
    size_t pos;
    while ((pos = text.find(opt.api_key)) != std::string::npos)
      text.replace(pos, opt.api_key.size(), "***");
    return text;
  }

  HttpResponse upstream_post(const std::string& path, const std::string& body, double timeout) {
    std::string base = opt.upstream_url;
    // Trailing slashes are trimmed so that base + path joins with a single '/'; the key travels
    // only in the x-goog-api-key header, and the transport error text is scrubbed before it
    // reaches logs or replies.
    while (!base.empty() && base.back() == '/')
      base.pop_back();
    HttpRequest req;
    req.url = base + path;
    req.method = "POST";
    req.body = body;
    req.timeout_s = timeout;
    req.headers = {
        {"Content-Type", "application/json"}, {"Accept", "application/json"}, {"x-goog-api-key", opt.api_key}};
    blog().info("Forwarding to " + req.url);
    HttpResponse r = http_request(req);
    r.error = scrub(r.error);
    return r;
  }

  // Transport failures become 504 on timeout and 502 otherwise. A non-200 upstream answer keeps
  // its status when it is 4xx or 5xx and becomes 502 in any other case. A 200 body is passed on
  // unchanged unless a warning has to be inserted, which requires the body to be a JSON object.
  Reply proxy_reply(const HttpResponse& r, const std::string& warning) {
    if (!r.transport_ok()) {
      if (r.timed_out) return error_reply(504, "Model service timed out: " + r.error);
      return error_reply(502, "Model service unreachable: " + r.error);
    }
    if (r.status != 200) {
      std::string msg = scrub(upstream_error_text(r));
      blog().warning("Model service answered " + std::to_string(r.status) + ": " + msg);
      int status = (r.status >= 400 && r.status <= 599) ? static_cast<int>(r.status) : 502;
      return error_reply(status, "Model service: " + msg);
    }
    if (warning.empty()) return Reply{200, r.body};
    json b = json::parse(r.body, nullptr, false);
    if (!b.is_object()) return error_reply(502, "Model service returned a body that is not a JSON object");
    b["warning"] = warning;
    return Reply{200, b.dump()};
  }

  // The document source is chosen in this order: the first inline_data part, then spreadsheet
  // text, then the other text parts joined with newlines. The first text part across all contents
  // is taken as the instruction and skipped.
  Reply offline_document(const json& contents, const std::string& warning) {
    std::string inline_mime, inline_data, sheet_text, plain_text;
    bool have_inline = false;
    int text_parts = 0;
    for (const auto& c : contents)
      for (const auto& p : c["parts"]) {
        // Only the first inline part is used; check_contents has already ruled out parts that hold
        // both text and inline_data, so later inline parts fall through and are ignored.
        if (p.contains("inline_data") && !have_inline) {
          have_inline = true;
          inline_mime = p["inline_data"]["mime_type"].get<std::string>();
          inline_data = p["inline_data"]["data"].get<std::string>();
        } else if (p.contains("text")) {
          const std::string& t = p["text"].get_ref<const std::string&>();
          if (++text_parts == 1) continue;  // the instruction
          // rfind(..., 0) == 0 is a prefix test; when several parts carry the spreadsheet lead,
          // the last one wins.
          if (t.rfind(kSpreadsheetLead, 0) == 0)
            sheet_text = t.substr(strlen(kSpreadsheetLead));
          else
            plain_text += t + "\n";
        }
      }
    // This may block until the catalog has loaded; m and ex keep both objects alive while ctx
    // holds their raw pointers.
    auto m = matcher();
    auto ex = current_exclusions();
    offline_extraction::Context ctx{m.get(), ex.get()};
    ordered_json invoice;
    if (have_inline) {
      // Base64 that cannot be decoded gives 400 and an empty document gives 422. The MIME type is
      // compared in lower case, so "Application/PDF" is accepted; any "image/..." type goes to
      // image reading, and every other type gets 415.
      auto bytes = base64_decode(inline_data);
      if (!bytes) return error_reply(400, "inline_data.data is not valid Base64");
      if (bytes->empty()) return error_reply(422, "The document is empty");
      invoice_text::TextResult t;
      std::string mime = inline_mime;
      for (auto& ch : mime)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (mime == "application/pdf") {
        t = invoice_text::pdf_text(*bytes);
      } else if (mime.rfind("image/", 0) == 0) {
        t = invoice_text::image_text(*bytes);
      } else {
        return error_reply(415, "Unsupported document type: " + inline_mime);
      }
      if (!t.ok) return error_reply(422, "The document could not be read: " + t.error);
      std::string text = t.text();
      // Text made only of spaces, newlines, tabs or form feeds counts as unreadable.
      if (text.find_first_not_of(" \n\t\f") == std::string::npos)
        return error_reply(422, "No text could be read from the document");
      invoice = offline_extraction::extract_from_text(text, ctx);
    } else if (!sheet_text.empty()) {
      // Newlines left after the spreadsheet lead are stripped, so the CSV starts at its first row.
      size_t start = sheet_text.find_first_not_of("\r\n");
      invoice = offline_extraction::extract_from_csv(start == std::string::npos ? "" : sheet_text.substr(start), ctx);
    } else if (!plain_text.empty()) {
      invoice = offline_extraction::extract_from_text(plain_text, ctx);
    } else {
      return error_reply(400, "The request carries no document");
    }
    // The extracted invoice is sent as pretty-printed JSON with an indent of 2, as the text of a
    // single model answer.
    return Reply{200, gemini_answer(invoice.dump(2), warning)};
  }

  Reply offline_generation(const json& contents) {
    // Agent conversations are recognised from the structured contents first. Otherwise, all the
    // content texts, joined with newlines, are checked for a rerank request; anything else gets
    // 501.
    if (backend_agent::is_agent_conversation(contents)) {
      auto m = matcher();
      return Reply{200, gemini_answer(backend_agent::plan_agent_turn(contents, m.get()), "")};
    }
    std::string all;
    for (const auto& c : contents)
      all += backend_agent::content_text(c) + "\n";
    if (backend_agent::is_rerank_request(all)) {
      auto m = matcher();
      if (auto answer = backend_agent::answer_rerank(all, m.get())) return Reply{200, gemini_answer(*answer, "")};
      return error_reply(422, "The reranking request holds no candidate pools");
    }
    return error_reply(501,
                       "The offline engine answers invoice reads (unit \"document\"), candidate reranking and Agent "
                       "Console turns only; configure a model key for other prompts");
  }
};

BackendService::BackendService(BackendOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  // With preload, the catalog starts loading in the background here; otherwise the first matcher()
  // call starts it.
  if (impl_->opt.preload_catalog) impl_->start_catalog();
  blog().info(std::string("Backend engine: ") + (proxy_mode() ? "proxy to the model service" : "offline"));
}

BackendService::~BackendService() {
  // catalog is valid only when loading was started; the destructor then waits for that load to
  // finish before Impl is destroyed.
  if (impl_ && impl_->catalog.valid()) impl_->catalog.wait();
}

// Proxy mode depends only on whether an API key was found.
bool BackendService::proxy_mode() const { return !impl_->opt.api_key.empty(); }
const BackendOptions& BackendService::options() const { return impl_->opt; }
// Blocks until loading finishes; true only when a catalog was actually loaded.
bool BackendService::wait_for_catalog() { return impl_->matcher() != nullptr; }
int64_t BackendService::documents_this_month(const std::string& hwid) { return impl_->documents_this_month(hwid); }

BackendService::Reply BackendService::handle_gemini(const std::string& body) {
  // Checks run in this order: JSON, object, hwid, model, contents, unit. A null unit counts as
  // absent, and every invalid field gives 400.
  json req = json::parse(body, nullptr, false);
  if (req.is_discarded()) return error_reply(400, "Request body is not valid JSON");
  if (!req.is_object()) return error_reply(400, "Request body must be a JSON object");
  if (!req.contains("hwid") || !req["hwid"].is_string() || !valid_hwid(req["hwid"].get<std::string>()))
    return error_reply(400, "hwid must be 16 lowercase hexadecimal characters");
  std::string hwid = req["hwid"].get<std::string>();
  if (!req.contains("model") || !req["model"].is_string() || !valid_model_name(req["model"].get<std::string>()))
    return error_reply(400, "model must be a model name (letters, digits, '.', '_', '-')");
  std::string model = req["model"].get<std::string>();
  if (!req.contains("contents")) return error_reply(400, "contents is missing");
  std::string bad = check_contents(req["contents"]);
  if (!bad.empty()) return error_reply(400, bad);
  std::string unit;
  if (req.contains("unit") && !req["unit"].is_null()) {
    if (!req["unit"].is_string()) return error_reply(400, "unit must be a string");
    unit = req["unit"].get<std::string>();
  }
  if (unit != "" && unit != "document") return error_reply(400, "unit must be \"document\" or empty");
  bool document = unit == "document";

  Reply reply;
  std::string warning;
  if (document) {
    // The allowance is checked against the count this call will make.
    warning = impl_->fair_use_warning(impl_->documents_this_month(hwid) + 1);
  }
  if (proxy_mode()) {
    // Only contents are forwarded: hwid and unit stay local, and the model travels in the URL.
    // Contents without a role are sent as "user".
    json up{{"contents", req["contents"]}};
    for (auto& c : up["contents"])
      if (!c.contains("role")) c["role"] = "user";
    HttpResponse r =
        impl_->upstream_post("/v1beta/models/" + model + ":generateContent", up.dump(), impl_->opt.upstream_timeout_s);
    reply = impl_->proxy_reply(r, warning);
  } else if (document) {
    reply = impl_->offline_document(req["contents"], warning);
  } else {
    reply = impl_->offline_generation(req["contents"]);
  }
  // Only a successful document reply is counted, so failed reads do not use up the allowance; the
  // stored count is logged when the installation is over it.
  if (document && reply.status == 200) {
    int64_t n = impl_->count_document(hwid);
    if (!warning.empty())
      blog().warning("Installation " + hwid + " is above its monthly allowance (" + std::to_string(n) + ")");
  }
  return reply;
}

BackendService::Reply BackendService::handle_embed(const std::string& body) {
  // The defaults are the default embedding model, RETRIEVAL_DOCUMENT, and the offline default
  // dimension; any dimension given passes through normalize_dim.
  json req = json::parse(body, nullptr, false);
  if (req.is_discarded()) return error_reply(400, "Request body is not valid JSON");
  if (!req.is_object()) return error_reply(400, "Request body must be a JSON object");
  if (!req.contains("hwid") || !req["hwid"].is_string() || !valid_hwid(req["hwid"].get<std::string>()))
    return error_reply(400, "hwid must be 16 lowercase hexadecimal characters");
  std::string model = kDefaultEmbedModel;
  if (req.contains("model") && !req["model"].is_null()) {
    if (!req["model"].is_string() || !valid_model_name(req["model"].get<std::string>()))
      return error_reply(400, "model must be a model name (letters, digits, '.', '_', '-')");
    model = req["model"].get<std::string>();
  }
  if (!req.contains("texts") || !req["texts"].is_array()) return error_reply(400, "texts must be a list");
  const json& texts_j = req["texts"];
  if (texts_j.size() > static_cast<size_t>(MAX_EMBED_TEXTS))
    return error_reply(400, "too many texts for one embed call (max " + std::to_string(MAX_EMBED_TEXTS) + ")");
  std::string task = "RETRIEVAL_DOCUMENT";
  if (req.contains("task_type") && !req["task_type"].is_null()) {
    if (!req["task_type"].is_string()) return error_reply(400, "task_type must be a string");
    task = req["task_type"].get<std::string>();
    if (task != "RETRIEVAL_DOCUMENT" && task != "RETRIEVAL_QUERY")
      return error_reply(400, "task_type must be \"RETRIEVAL_DOCUMENT\" or \"RETRIEVAL_QUERY\"");
  }
  int dim = offline_embedding::DEFAULT_DIM;
  if (req.contains("output_dimensionality") && !req["output_dimensionality"].is_null()) {
    const json& d = req["output_dimensionality"];
    if (!d.is_number_integer()) return error_reply(400, "output_dimensionality must be an integer");
    dim = offline_embedding::normalize_dim(d.get<int>());
  }
  std::vector<std::string> texts;
  texts.reserve(texts_j.size());
  for (const auto& t : texts_j)
    texts.push_back(t.is_string() ? t.get<std::string>() : t.dump());

  if (proxy_mode()) {
    json requests = json::array();
    for (const auto& t : texts)
      requests.push_back({{"model", "models/" + model},
                          {"content", {{"parts", json::array({{{"text", t}}})}}},
                          {"taskType", task},
                          {"outputDimensionality", dim}});
    // An empty list is answered locally without an upstream call; upstream embedding calls use a
    // fixed 120 s timeout instead of upstream_timeout_s.
    if (texts.empty()) return Reply{200, R"({"embeddings": []})"};
    HttpResponse r = impl_->upstream_post("/v1beta/models/" + model + ":batchEmbedContents",
                                          json{{"requests", requests}}.dump(), 120.0);
    return impl_->proxy_reply(r, "");
  }

  // The answer is written directly: shortest round-trip floats keep it compact and fast.
  std::string out = "{\"embeddings\": [";
  // Reserves roughly 12 characters per value, so most answers are built without reallocating.
  out.reserve(32 + texts.size() * static_cast<size_t>(dim) * 12);
  std::vector<float> v(static_cast<size_t>(dim));
  char buf[32];
  // Queries are asymmetric to documents, as with the model service's task types: a query's plain
  // goods words are joined by the tariff schedule's words for them ("chair" -> "seats").
  bool query = task == "RETRIEVAL_QUERY";
  for (size_t i = 0; i < texts.size(); ++i) {
    // Only query texts are expanded with tariff terms; document texts are embedded as given, into
    // the reused buffer v.
    offline_embedding::embed_into(query ? backend_catalog::expand_trade_terms(texts[i]) : texts[i], dim, v.data());
    out += i ? ", {\"values\": [" : "{\"values\": [";
    for (int k = 0; k < dim; ++k) {
      if (k) out += ", ";
      // Without a format argument, to_chars writes the shortest text that reads back to the same
      // float, and any float fits in the 32-byte buffer.
      auto res = std::to_chars(buf, buf + sizeof buf, v[static_cast<size_t>(k)]);
      out.append(buf, res.ptr);
    }
    out += "]}";
  }
  out += "], \"model\": \"";
  // The answer names the offline engine, and backend_index records that name as the index model.
  out += offline_embedding::OFFLINE_EMBED_MODEL;
  out += "\"}";
  return Reply{200, std::move(out)};
}

BackendService::Reply BackendService::handle_manifest(const std::string& body) {
  // hwid and both version fields (strings of up to 64 characters) are checked, but every caller
  // gets the same manifest. The file is read again on each request, so edits take effect without a
  // restart, and it is re-serialised as compact JSON. A missing setting, an unreadable file or a
  // non-object gives 503.
  json req = json::parse(body, nullptr, false);
  if (req.is_discarded()) return error_reply(400, "Request body is not valid JSON");
  if (!req.is_object()) return error_reply(400, "Request body must be a JSON object");
  if (!req.contains("hwid") || !req["hwid"].is_string() || !valid_hwid(req["hwid"].get<std::string>()))
    return error_reply(400, "hwid must be 16 lowercase hexadecimal characters");
  for (const char* k : {"app_version", "db_version"})
    if (!req.contains(k) || !req[k].is_string() || req[k].get<std::string>().size() > 64)
      return error_reply(400, std::string(k) + " must be a version text");
  if (impl_->opt.manifest_file.empty()) return error_reply(503, "No update manifest is configured");
  std::ifstream f(impl_->opt.manifest_file, std::ios::binary);
  if (!f) {
    blog().error("Update manifest unreadable: " + impl_->opt.manifest_file);
    return error_reply(503, "Update manifest unavailable");
  }
  std::stringstream ss;
  ss << f.rdbuf();
  json m = json::parse(ss.str(), nullptr, false);
  if (m.is_discarded() || !m.is_object()) {
    blog().error("Update manifest is not a JSON object: " + impl_->opt.manifest_file);
    return error_reply(503, "Update manifest unavailable");
  }
  return Reply{200, m.dump()};
}

void BackendService::register_routes(httplib::Server& server) {
  // Bodies over max_body_bytes are refused by the server before any handler runs, and the error
  // handler turns that into a 413 JSON error.
  server.set_payload_max_length(impl_->opt.max_body_bytes);
  server.set_tcp_nodelay(true);
  httplib::Server::HandlerWithResponse on_error = [](const httplib::Request&, httplib::Response& res) {
    // Replies that already have a body, such as the JSON errors set by handlers, pass through
    // unchanged; only empty error bodies get a JSON message.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    std::string msg = res.status == 404   ? "Not found"
                      : res.status == 413 ? "Request body too large"
                      : res.status == 405 ? "Method not allowed"
                      : res.status == 400 ? "Bad request"
                                          : "HTTP " + std::to_string(res.status);
    res.set_content(json{{"error", msg}}.dump(), kJsonType);
    return httplib::Server::HandlerResponse::Handled;
  };
  server.set_error_handler(on_error);
  // The exception text goes only to the log; the client always sees the generic "Internal error"
  // with status 500.
  server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    Logger("backend_service").error("Request " + req.path + " failed: " + what);
    res.status = 500;
    res.set_content(json{{"error", "Internal error"}}.dump(), kJsonType);
  });
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    Logger("backend_service").info(req.method + " " + req.path + " -> " + std::to_string(res.status));
  });

  // Each POST route passes the raw body to a member handler and sends back its status and body,
  // always typed as JSON.
  auto post = [this, &server](const char* path, Reply (BackendService::*fn)(const std::string&)) {
    server.Post(path, [this, fn](const httplib::Request& req, httplib::Response& res) {
      Reply r = (this->*fn)(req.body);
      res.status = r.status;
      res.set_content(std::move(r.body), kJsonType);
    });
  };
  post("/api/gemini", &BackendService::handle_gemini);
  post("/api/embed", &BackendService::handle_embed);
  post("/api/manifest", &BackendService::handle_manifest);

  server.Get(R"(/cdn/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
    // An empty name gives 404, and a name that fails valid_cdn_name gives 400 before the
    // filesystem is touched.
    std::string name = req.matches[1];
    if (name.empty()) {
      res.status = 404;
      res.set_content(json{{"error", "Not found"}}.dump(), kJsonType);
      return;
    }
    if (!valid_cdn_name(name)) {
      res.status = 400;
      res.set_content(json{{"error", "Invalid file name"}}.dump(), kJsonType);
      return;
    }
    std::error_code ec;
    fs::path file = fs::path(impl_->opt.cdn_dir) / name;
    // An empty cdn_dir gives 404, so the server's working folder is never served; directories and
    // other non-regular files give 404 as well.
    if (impl_->opt.cdn_dir.empty() || !fs::is_regular_file(file, ec)) {
      res.status = 404;
      res.set_content(json{{"error", "Not found"}}.dump(), kJsonType);
      return;
    }
    auto size = fs::file_size(file, ec);
    auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
    if (ec || !*in) {
      res.status = 404;
      res.set_content(json{{"error", "Not found"}}.dump(), kJsonType);
      return;
    }
    // The stream is shared with the provider lambda, which keeps it open for the whole transfer.
    // Each call seeks to offset, reads at most 1 MiB (1 << 20 bytes), and returns false when
    // nothing more can be read, which ends the transfer.
    res.set_content_provider(static_cast<size_t>(size), mime_for(name),
                             [in](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::vector<char> buf(std::min<size_t>(length, 1 << 20));
                               in->seekg(static_cast<std::streamoff>(offset));
                               in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                               std::streamsize got = in->gcount();
                               if (got <= 0) return false;
                               sink.write(buf.data(), static_cast<size_t>(got));
                               return true;
                             });
  });
}

}  // namespace backend
