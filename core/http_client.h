// Plain HTTP(S) requests over libcurl, on the calling thread (one reusable handle per thread,
// CURLOPT_NOSIGNAL). Transport failures are reported in `error` with status 0, never thrown.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct HttpRequest {
  std::string url;
  std::string method = "GET";  // GET or POST
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;         // request body for POST
  double timeout_s = 30.0;  // whole transfer
  double connect_timeout_s = 10.0;
  bool follow_redirects = true;
};

struct HttpResponse {
  long status = 0;                             // 0 when no HTTP answer was received
  std::string body;                            // empty when streamed
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string error;                           // transport error text (curl's), empty otherwise
  bool timed_out = false;
  bool transport_ok() const { return error.empty() && status != 0; }
};

HttpResponse http_request(const HttpRequest& request);

// Streams the body to `on_data` (return false to abort); `on_progress` receives bytes received so
// far and the announced total (-1 when unknown).
HttpResponse http_download(const HttpRequest& request, const std::function<bool(const char*, size_t)>& on_data,
                           const std::function<void(int64_t, int64_t)>& on_progress = {});
