// Client of our backend service: the language model (POST /api/gemini) and the embedding model
// (POST /api/embed, see embedding_client.h). The program holds no model key of its own.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "embedding_client.h"

inline constexpr const char* PRODUCTION_BACKEND_URL = "http://127.0.0.1:8765";
inline constexpr const char* BACKEND_USER_AGENT = "Tarvexa/2.0.0";
inline constexpr int GEMINI_TIMEOUT = 300;  // seconds

// Base URL, resolved afresh on every call: settings "license_backend_url", then the environment
// variable LICENSE_BACKEND_URL, then PRODUCTION_BACKEND_URL; trailing "/" removed.
std::string get_backend_url();

// Never fails: the answer object as received, or {"ok": false, "error": text}.
nlohmann::json call_gemini(const std::string& hwid, const std::string& model, const nlohmann::json& contents,
                           const std::string& unit = "");

// The common headers of both endpoints.
std::vector<std::pair<std::string, std::string>> backend_headers();
