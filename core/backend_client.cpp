/*
 * Resolves the backend base URL each time it is needed and sends language-model requests to its
 * /api/gemini endpoint as a JSON POST. Every failure, whether a throw, a transport error, a
 * non-2xx status, a reported error or a body that is not JSON, becomes an object of the form
 * {"ok": false, "error": text}. Callers therefore only need to inspect the returned JSON.
 */
#include "backend_client.h"

#include <cstdlib>

#include "db_paths.h"
#include "http_client.h"
#include "log.h"
#include "pyjson.h"

namespace {

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/')
    url.pop_back();
  return url;
}

// The settings value, or "" when the settings file is missing, unreadable or malformed.
std::string settings_backend_url() {
  try {
    nlohmann::json settings = _load_settings();
    if (!settings.is_object()) return "";
    auto it = settings.find("license_backend_url");
    if (it == settings.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    // A value that is not a string is used as its JSON text, so a number or an object still counts
    // as a set value.
    return it->dump();
  } catch (...) {
    return "";
  }
}

// The error text of a JSON error body ({"error": ...}), or "" when there is none.
std::string error_from_body(const std::string& body) {
  // Parsing without exceptions turns a malformed or empty body into a discarded value instead of a
  // throw.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "";
  auto it = j.find("error");
  if (it == j.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

nlohmann::json failure(const std::string& text) { return {{"ok", false}, {"error", text}}; }

}  // namespace

std::string get_backend_url() {
  std::string url = settings_backend_url();
  if (url.empty()) {
    const char* env = std::getenv("LICENSE_BACKEND_URL");
    // An environment variable that is set but empty is ignored, the same as one that is unset.
    if (env && *env) url = env;
  }
  if (url.empty()) url = PRODUCTION_BACKEND_URL;
  return strip_trailing_slashes(url);
}

std::vector<std::pair<std::string, std::string>> backend_headers() {
  return {{"Accept", "application/json"}, {"Content-Type", "application/json"}, {"User-Agent", BACKEND_USER_AGENT}};
}

nlohmann::json call_gemini(const std::string& hwid, const std::string& model, const nlohmann::json& contents,
                           const std::string& unit) {
  try {
    HttpRequest req;
    req.url = get_backend_url() + "/api/gemini";
    req.method = "POST";
    req.headers = backend_headers();
    nlohmann::json body = {{"hwid", hwid}, {"model", model}, {"contents", contents}, {"unit", unit}};
    req.body = py_dumps(body);
    req.timeout_s = GEMINI_TIMEOUT;
    HttpResponse resp = http_request(req);
    // A status of 0 is handled as a transport failure; a timeout gets its own message when no
    // error text came with it.
    if (resp.status == 0) {
      if (resp.timed_out) return failure(resp.error.empty() ? "Request timed out" : resp.error);
      return failure("Network: " + resp.error);
    }
    if (resp.status < 200 || resp.status >= 300) {
      std::string text = error_from_body(resp.body);
      // The backend's own error text is preferred; without one the reply reads like "HTTP 502".
      if (text.empty()) text = "HTTP " + std::to_string(resp.status);
      return failure(text);
    }
    // Even a 2xx reply fails when the HTTP layer reported an error.
    if (!resp.error.empty()) return failure(resp.error);
    nlohmann::json answer = nlohmann::json::parse(resp.body, nullptr, false);
    if (answer.is_discarded()) return failure("Backend returned a reply that is not JSON");
    return answer;
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}
