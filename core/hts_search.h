// Hybrid candidate search: catalog LIKE query + semantic index neighbours, scored, boosted by the
// broker's own confirmations, cut to a short list of 10-digit HTS candidate records.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sqlite_db.h"

class DatabaseCore;
class SemanticIndex;

inline constexpr int MAX_RESULTS = 3;
inline constexpr int LIKE_LIMIT = 25;
inline constexpr int SEMANTIC_K = 15;
inline constexpr double SEARCH_SEMANTIC_WEIGHT = 0.6;
inline constexpr double SEARCH_SUBHEADING_WEIGHT = 0.4;

using StrList = std::vector<std::string>;

// 1.0 for a 6-digit prefix match, 0.6 for a 4-digit one; the first subheading that matches decides.
double _subheading_score(const std::string& code, const std::optional<StrList>& subheadings);

// The keyword step: codes in catalog order (lines with a general rate first, then by code).
StrList _like_codes(SqlConnection& conn, const std::optional<StrList>& subheadings,
                    const std::optional<StrList>& keywords, int limit);

// Catalog rows (joined with an active, unexpired exclusion) keyed by code; the last row per code wins.
std::map<std::string, nlohmann::json> _fetch_rows(SqlConnection& conn, const StrList& codes);

// The manager's semantic index, created and loaded at the first call (kept even when loading failed).
std::shared_ptr<const SemanticIndex> _get_index(DatabaseCore& db);

// Candidate records, best first, at most `limit` (MAX_RESULTS when absent). SQL errors propagate.
std::vector<nlohmann::json> hybrid_search(DatabaseCore& db, const std::optional<StrList>& subheadings,
                                          const std::optional<StrList>& keywords,
                                          const std::optional<std::vector<float>>& query_embedding = std::nullopt,
                                          std::optional<int> limit = std::nullopt);
