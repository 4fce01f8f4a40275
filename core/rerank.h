// Reranking of each invoice line's candidate pool by the language model: one request per batch of
// about ten lines, not counted against the document allowance. Optional at run time: settings key
// "rerank_enabled" = false switches it off, and every failure leaves the search order in place.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

class DatabaseCore;

inline constexpr int CANDIDATE_POOL = 20;
inline constexpr size_t RERANK_BATCH_SIZE = 10;
inline constexpr size_t RERANK_DESCRIPTION_CHARS = 160;  // catalog text shown per candidate

class RerankError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "" when reranking may run, else why not.
std::string rerank_unavailable_reason(const DatabaseCore& db);

// One list of hs_code strings per item, in preferred order; an empty list leaves that item alone.
// Items whose pool is empty are not sent. Raises RerankError when a request or its reply fails.
std::vector<std::vector<std::string>> rerank_items(const std::string& hwid, const nlohmann::json& items,
                                                   const std::vector<std::vector<nlohmann::json>>& pools);

// The request text for one batch (line numbers start at 1).
std::string _rerank_prompt(const std::vector<const nlohmann::json*>& items,
                           const std::vector<const std::vector<nlohmann::json>*>& pools);
// Reads one batch reply strictly: {"rankings": [{"line": n, "codes": [...]}, ...]}. Codes are matched
// by their digits against the line's own pool (others dropped, duplicates dropped) and returned as
// the pool writes them. Raises RerankError when the reply is not of that shape.
std::vector<std::vector<std::string>> _parse_rerank_reply(const std::string& text,
                                                          const std::vector<const std::vector<nlohmann::json>*>& pools);
