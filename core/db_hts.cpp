/*
 * Implements catalog and Section 301 exclusion operations on the calling thread's connection.
 * Codes are compared as bare digit strings from digits_of, which, unlike normalize_code, keeps
 * every digit. The loader stores hts_code_normalized in that same form, so lookups match it
 * exactly. The read methods catch query errors, log them and return a neutral answer, but
 * connection() is called before each try, so an open or key failure reaches the caller.
 */
#include "db_hts.h"

#include "db_paths.h"
#include "hts_import.h"
#include "hts_search.h"
#include "log.h"

namespace {

const Logger logger("core.db_manager");

std::string digits_of(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

std::string json_text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Binds a record member as it stands (text, number) or NULL when missing.
void bind_member(Statement& st, int index, const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null())
    st.bind(index, nullptr);
  else if (it->is_number_integer())
    st.bind(index, it->get<int64_t>());
  else if (it->is_number())
    st.bind(index, it->get<double>());
  else if (it->is_string())
    st.bind(index, it->get<std::string>());
  else
    st.bind(index, it->dump());
}

// Integer, real and text columns keep their SQL type in the JSON result, and anything else, NULL
// included, becomes JSON null.
nlohmann::json column_value(const Statement& st, int col) {
  SqlValue v = st.get_value(col);
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return nullptr;
}

}  // namespace

std::string HtsMixin::validate_and_enrich_hs_code(const std::string& guess) {
  if (guess.empty()) return "N/A";
  std::string digits = digits_of(guess);
  // Only the first six digits are kept: "8504.40.95" becomes "850440", is displayed as "8504.40"
  // and is matched as LIKE '850440%'. With four or five digits, only the first four are used. The
  // pattern holds only digits, so no LIKE wildcard can come from the guess.
  if (digits.size() > 6) digits.resize(6);
  if (digits.size() < 4) return guess;
  std::string prefix, display;
  if (digits.size() == 6) {
    prefix = digits;
    display = digits.substr(0, 4) + "." + digits.substr(4, 2);
  } else {
    prefix = display = digits.substr(0, 4);
  }
  SqlConnection& conn = connection();
  try {
    auto& st = conn.prepare("SELECT hs_code FROM hts_catalog WHERE hs_code LIKE ? LIMIT 1");
    st.bind(1, prefix + "%");
    if (st.step()) {
      std::string code = st.get_text(0);
      st.reset();
      // The catalog's own code is returned, not the guess, so the result can carry more digits
      // than were given.
      return code + " (USITC Official)";
    }
    st.reset();
    return display + " (DB Unverified)";
  } catch (const std::exception& e) {
    logger.error(std::string("HS Code verification error: ") + e.what());
    return guess;
  }
}

nlohmann::json HtsMixin::check_exclusion_eligibility(const std::string& hts_code) {
  nlohmann::json not_eligible = {{"eligible", false}};
  if (hts_code.empty()) return not_eligible;
  std::string normalized = digits_of(hts_code);
  if (normalized.empty()) return not_eligible;
  SqlConnection& conn = connection();
  try {
    // date('now') yields UTC YYYY-MM-DD text, and expires_at is compared with it as text.
    auto& st = conn.prepare(
        "SELECT hts_code, hts_code_normalized, ch99_heading, product_description, list_number, expires_at, status, "
        "duty_rate FROM section301_exclusions WHERE hts_code_normalized = ? AND status = 'active' "
        "AND expires_at >= date('now') LIMIT 1");
    st.bind(1, normalized);
    if (!st.step()) {
      st.reset();
      return not_eligible;
    }
    // exclusion_number is filled from the hts_code column, and a NULL duty_rate is reported as
    // 0.25.
    nlohmann::json result = {{"eligible", true},
                             {"exclusion_number", st.get_text(0)},
                             {"hts_code_normalized", st.get_text(1)},
                             {"ch99_heading", st.get_text(2)},
                             {"product_description", st.get_text(3)},
                             {"list_number", column_value(st, 4)},
                             {"expires_at", st.get_text(5)},
                             {"status", st.get_text(6)},
                             {"duty_rate", st.is_null(7) ? 0.25 : st.get_double(7)}};
    st.reset();
    return result;
  } catch (const std::exception& e) {
    logger.error("Exclusion eligibility check failed for " + hts_code + ": " + e.what());
    return not_eligible;
  }
}

std::optional<nlohmann::json> HtsMixin::get_exclusion_details(const std::string& hts_code) {
  if (hts_code.empty()) return std::nullopt;
  std::string normalized = digits_of(hts_code);
  if (normalized.empty()) return std::nullopt;
  SqlConnection& conn = connection();
  try {
    auto& st = conn.prepare(
        "SELECT id, hts_code, hts_code_normalized, ch99_heading, product_description, list_number, us_note, status, "
        "effective_date, expires_at, source_fr_doc, source_fr_citation, created_at, updated_at "
        "FROM section301_exclusions WHERE hts_code_normalized = ? LIMIT 1");
    st.bind(1, normalized);
    if (!st.step()) {
      st.reset();
      return std::nullopt;
    }
    nlohmann::json result = nlohmann::json::object();
    // Keys are the fourteen selected column names. NULL columns appear as JSON null rather than
    // being left out.
    for (int i = 0; i < st.column_count(); ++i)
      result[st.column_name(i)] = column_value(st, i);
    st.reset();
    return result;
  } catch (const std::exception& e) {
    logger.error("Exclusion details lookup failed for " + hts_code + ": " + e.what());
    return std::nullopt;
  }
}

int HtsMixin::load_exclusions_from_json(const nlohmann::json& records) {
  SqlConnection& conn = connection();
  int count = 0;
  try {
    // One transaction covers the whole list. A record whose insert fails is logged and skipped, so
    // the others are still committed. An error outside the inner try returns 0 without reaching
    // commit.
    Transaction tx(conn);
    auto& st = conn.prepare(
        "INSERT OR REPLACE INTO section301_exclusions (hts_code, hts_code_normalized, ch99_heading, "
        "product_description, list_number, us_note, status, effective_date, expires_at, source_fr_doc, "
        "source_fr_citation) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (records.is_array()) {
      for (const auto& rec : records) {
        if (!rec.is_object()) continue;
        std::string code = json_text(rec, "hts_code");
        std::string normalized = json_text(rec, "hts_code_normalized");
        // The record's own normalized value wins; otherwise the digits of hts_code are used, so
        // "8471.30.0100" gives "8471300100".
        if (normalized.empty()) normalized = digits_of(code);
        if (normalized.empty()) continue;  // no code digits: nothing a lookup could ever match
        // Cut to ten characters so the stored text compares with date('now'). A shorter value is
        // kept whole.
        std::string expires = json_text(rec, "expires_at").substr(0, 10);
        std::string heading = json_text(rec, "ch99_heading");
        // value() returns null both when the key is missing and when it is null, so either case
        // gets the default heading. A present non-string heading keeps its JSON text.
        if (rec.value("ch99_heading", nlohmann::json()).is_null()) heading = "9903.88.69";
        std::string description = json_text(rec, "description");
        if (description.empty()) description = json_text(rec, "product_description");
        std::string status = json_text(rec, "status");
        if (rec.value("status", nlohmann::json()).is_null()) status = "active";
        try {
          st.reset();
          st.bind_all(code, normalized, heading, description);
          bind_member(st, 5, rec, "list_number");
          bind_member(st, 6, rec, "us_note");
          st.bind(7, status).bind(8, json_text(rec, "effective_date")).bind(9, expires);
          bind_member(st, 10, rec, "source_fr_doc");
          bind_member(st, 11, rec, "source_fr_citation");
          st.run();
          ++count;
        } catch (const std::exception& e) {
          logger.error(std::string("Failed to load exclusion record: ") + e.what());
        }
      }
    }
    st.reset();
    tx.commit();
  } catch (const std::exception& e) {
    logger.error(std::string("Failed to load exclusion records: ") + e.what());
    return 0;
  }
  logger.info("Loaded " + std::to_string(count) + " Section 301 exclusion records from JSON");
  return count;
}

bool HtsMixin::update_master_database_from_remote() {
  logger.info("Forcing USITC master DB runtime update...");
  try {
    // Only this thread's connection is closed before the rebuild. A failed close is logged and the
    // update goes on, and later calls reopen lazily through connection().
    if (is_connected()) {
      try {
        close();
      } catch (const std::exception& e) {
        logger.warning(std::string("Exception during DB disconnect (ignored): ") + e.what());
      }
    }
    if (build_hts_database(true, _resolve_db_path(), false)) {
      logger.info("USITC master DB runtime update complete.");
      return true;
    }
    logger.error("Runtime DB update failed (USITC server unreachable or parse error)");
    return false;
  } catch (const std::exception& e) {
    logger.error(std::string("Runtime DB update physical error: ") + e.what());
    return false;
  }
}

std::vector<nlohmann::json> HtsMixin::search_hts_candidates(const std::optional<std::vector<std::string>>& subheadings,
                                                            const std::optional<std::vector<std::string>>& keywords,
                                                            const std::optional<std::vector<float>>& query_embedding,
                                                            std::optional<int> limit) {
  return hybrid_search(*this, subheadings, keywords, query_embedding, limit);
}
