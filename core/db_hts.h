// HTS catalog and Section 301 exclusion queries.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db_core.h"

class HtsMixin : public virtual DatabaseCore {
 public:
  // Checks one predicted code against the catalog: "<10-digit code> (USITC Official)" when a
  // catalog line starts with its first six (or four) digits, "<dddd.dd> (DB Unverified)" when none
  // does, the guess unchanged when it has fewer than four digits, "N/A" when it is empty.
  std::string validate_and_enrich_hs_code(const std::string& guess);

  // {"eligible": false}, or {"eligible": true, exclusion_number, hts_code_normalized, ch99_heading,
  // product_description, list_number, expires_at, status, duty_rate} for an active exclusion that
  // has not expired (compared with today's UTC date) and whose normalized code equals the code's
  // digits exactly.
  nlohmann::json check_exclusion_eligibility(const std::string& hts_code);

  // Every column (but duty_rate) of the first exclusion row for the code's digits, whatever its
  // status or expiry; nullopt when there is none.
  std::optional<nlohmann::json> get_exclusion_details(const std::string& hts_code);

  // Adds one row per record that has code digits (a list of objects); returns the rows written.
  int load_exclusions_from_json(const nlohmann::json& records);

  // Closes this thread's connection and rebuilds the catalog in the runtime database from a
  // fresh USITC download (or the cached export). True on success.
  bool update_master_database_from_remote();

  // Candidate records of the hybrid search for these subheadings, keywords and query embedding.
  std::vector<nlohmann::json> search_hts_candidates(const std::optional<std::vector<std::string>>& subheadings,
                                                    const std::optional<std::vector<std::string>>& keywords,
                                                    const std::optional<std::vector<float>>& query_embedding,
                                                    std::optional<int> limit = std::nullopt);
};
