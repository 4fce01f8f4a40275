/*
 * Wraps libcurl for single HTTP requests. Each thread keeps one easy handle, reset before each
 * request, after a once-per-process global init. perform sets the options, routes body and header
 * callbacks through a Ctx, and returns the status, lowercased headers, the body and any error.
 * http_request keeps the body in memory, while http_download passes it to a caller's callback with
 * progress reports.
 */
#include "http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct ThreadHandle {
  CURL* h = nullptr;
  ~ThreadHandle() {
    if (h) curl_easy_cleanup(h);
  }
};

// curl_easy_reset drops the previous request's options but keeps the handle's connection and DNS
// caches, so consecutive requests on one thread can reuse connections. A failed init leaves h
// null, and the next call tries again.
CURL* thread_handle() {
  global_init();
  thread_local ThreadHandle th;
  if (!th.h)
    th.h = curl_easy_init();
  else
    curl_easy_reset(th.h);
  return th.h;
}

struct Ctx {
  HttpResponse* resp;
  const std::function<bool(const char*, size_t)>* sink;
  const std::function<void(int64_t, int64_t)>* progress;
  int64_t got = 0;
  int64_t total = -1;
};

// Returning 0 instead of len makes libcurl abort with CURLE_WRITE_ERROR. An empty std::function
// counts as no sink, so the body is buffered instead.
size_t on_write(char* ptr, size_t size, size_t n, void* user) {
  auto* c = static_cast<Ctx*>(user);
  size_t len = size * n;
  if (c->sink && *c->sink) {
    if (!(*c->sink)(ptr, len)) return 0;
  } else {
    c->resp->body.append(ptr, len);
  }
  c->got += static_cast<int64_t>(len);
  if (c->progress && *c->progress) (*c->progress)(c->got, c->total);
  return len;
}

// A repeated header name keeps its last value. A content-length that does not parse sets total
// back to -1, meaning unknown.
size_t on_header(char* buf, size_t size, size_t n, void* user) {
  auto* c = static_cast<Ctx*>(user);
  size_t len = size * n;
  std::string line(buf, len);
  if (line.rfind("HTTP/", 0) == 0) c->resp->headers.clear();  // a new response (redirect)
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
    std::string value = line.substr(colon + 1);
    auto b = value.find_first_not_of(" \t");
    auto e = value.find_last_not_of(" \t\r\n");
    value = b == std::string::npos ? "" : value.substr(b, e - b + 1);
    c->resp->headers[name] = value;
    if (name == "content-length") {
      try {
        c->total = std::stoll(value);
      } catch (...) {
        c->total = -1;
      }
    }
  }
  return len;
}

// Timeouts are seconds truncated to milliseconds, so 30.0 becomes 30000. An empty ACCEPT_ENCODING
// asks for every encoding libcurl supports and decodes the body automatically.
HttpResponse perform(const HttpRequest& r, const std::function<bool(const char*, size_t)>* sink,
                     const std::function<void(int64_t, int64_t)>* progress) {
  HttpResponse resp;
  CURL* h = thread_handle();
  if (!h) {
    resp.error = "curl initialisation failed";
    return resp;
  }
  Ctx ctx{&resp, sink, progress};
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout_s * 1000));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout_s * 1000));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ctx);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ctx);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  struct curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : r.headers)
    hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  // No "Expect: 100-continue" round trip on larger bodies.
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  if (r.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
  } else if (r.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  CURLcode rc = curl_easy_perform(h);
  // The header list must outlive curl_easy_perform, so it is freed only after it returns.
  curl_slist_free_all(hdrs);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  resp.status = status;
  if (rc != CURLE_OK) {
    resp.error = curl_easy_strerror(rc);
    resp.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    // After a write error the HTTP status is kept, so a caller whose sink stopped the transfer
    // still sees the server's code; every other failure reports status 0.
    if (rc != CURLE_WRITE_ERROR) resp.status = 0;
  }
  return resp;
}

}  // namespace

HttpResponse http_request(const HttpRequest& request) { return perform(request, nullptr, nullptr); }

HttpResponse http_download(const HttpRequest& request, const std::function<bool(const char*, size_t)>& on_data,
                           const std::function<void(int64_t, int64_t)>& on_progress) {
  return perform(request, &on_data, &on_progress);
}
