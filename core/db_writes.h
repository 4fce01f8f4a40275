// Invoice and audit-trail writes.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db_core.h"

class DataWriteMixin : public virtual DatabaseCore {
 public:
  // New row in `invoices`; its id (0 when none was reported or the insert failed).
  int64_t insert_invoice(const std::string& filename, const std::string& file_path);
  // True when the invoice of this file name has an item with a confirmed code or source.
  bool has_confirmations(const std::string& filename);
  // Stores a parsed invoice record (upsert by file name, items replaced) and returns the new item
  // ids in order. Refused (empty list, nothing written) while the file holds confirmations.
  std::vector<int64_t> save_parsed_data(const std::string& filename, const nlohmann::json& record);
  // Records one confirmation on one item; true when committed, false (nothing written) when the
  // item does not exist.
  bool update_audit_trail(int64_t item_id, const std::string& confirmed_hts, const std::string& duty, int confidence,
                          const std::string& candidates, const std::optional<nlohmann::json>& exclusion_data = {},
                          const std::string& source = "AI_AUTO", std::optional<int> verify_score = {},
                          const std::optional<std::string>& verify_evidence = {});
  // Clears every confirmation of the file's items; true when committed.
  bool rollback_audit_trail_by_file(const std::string& filename);
};
