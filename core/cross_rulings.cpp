/*
 * Builds and reads a local index of customs rulings. save_rulings upserts each ruling and links it
 * to the codes it cites, and the two lookups read those links joined to active rulings.
 * normalize_code is the shared key: the writer and the readers both reduce codes to at most ten
 * digits, so a lookup matches only links stored in that form. Statements are prepared on the
 * caller's connection and reset around each use so the cached copies can be reused.
 */
#include "cross_rulings.h"

#include <stdexcept>

#include "db_core.h"
#include "log.h"

namespace {

const Logger log_("core.cross_rulings");

// A text column from an export member: strings as they stand, null as SQL NULL, missing as the
// default, anything else as its JSON text.
SqlValue column_value(const nlohmann::json& entry, const char* key, const char* fallback) {
  // A missing key yields the fallback text, but an explicit null yields SQL NULL. For status this
  // matters: a missing status becomes "active", while a null one never passes the lookups' status
  // = 'active' filter. A number such as 12345 is stored as the text "12345".
  auto it = entry.find(key);
  if (it == entry.end()) return std::string(fallback);
  if (it->is_null()) return nullptr;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

std::string trimmed(std::string s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// A numeric ruling number becomes its JSON text, and surrounding whitespace is trimmed so " N123 "
// and "N123" reach the same row. An empty result makes save_rulings skip the entry.
std::string ruling_number_of(const nlohmann::json& entry) {
  auto it = entry.find("ruling_number");
  if (it == entry.end() || it->is_null()) return "";
  return trimmed(it->is_string() ? it->get<std::string>() : it->dump());
}

const char* const kSelectRulings =
    "SELECT r.ruling_number, r.collection, r.subject, r.ruling_date, r.status "
    "FROM cbp_ruling_hts h JOIN cbp_rulings r ON r.ruling_number = h.ruling_number "
    "WHERE h.hts_code_normalized >= ? AND h.hts_code_normalized < ? AND r.status = 'active' "
    "ORDER BY r.ruling_date DESC LIMIT ?";

}  // namespace

// Non-digits are skipped and collection stops at the tenth digit, so "8504.40.9500 extra 7" gives
// "8504409500". Input with no digits gives "", which every caller here treats as too short.
std::string normalize_code(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c >= '0' && c <= '9') {
      out += c;
      if (out.size() == 10) break;
    }
  }
  return out;
}

std::string normalize_code_value(const nlohmann::json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return normalize_code(std::string_view(value.get_ref<const std::string&>()));
  return normalize_code(std::string_view(value.dump()));
}

int save_rulings(SqlConnection& conn, const nlohmann::json& rulings) {
  try {
    if (!rulings.is_array()) throw std::runtime_error("the export is not a JSON list");
    Transaction tx(conn, true);
    Statement& insert = conn.prepare(
        "INSERT OR IGNORE INTO cbp_rulings (ruling_number, collection, subject, ruling_date, status, updated_at) "
        "VALUES (?, ?, ?, ?, ?, CURRENT_TIMESTAMP)");
    Statement& update = conn.prepare(
        "UPDATE cbp_rulings SET collection = ?, subject = ?, ruling_date = ?, status = ?, "
        "updated_at = CURRENT_TIMESTAMP WHERE ruling_number = ?");
    Statement& link =
        conn.prepare("INSERT OR IGNORE INTO cbp_ruling_hts (ruling_number, hts_code_normalized) VALUES (?, ?)");
    int count = 0;
    size_t index = 0;
    for (const auto& entry : rulings) {
      // A non-object entry aborts the whole save. The message counts from zero because index is
      // raised only after this check.
      if (!entry.is_object()) throw std::runtime_error("entry " + std::to_string(index) + " is not an object");
      ++index;
      const std::string number = ruling_number_of(entry);
      if (number.empty()) continue;
      const SqlValue collection = column_value(entry, "collection", "");
      const SqlValue subject = column_value(entry, "subject", "");
      const SqlValue ruling_date = column_value(entry, "ruling_date", "");
      const SqlValue status = column_value(entry, "status", "active");
      // INSERT OR IGNORE leaves a blocked row untouched, so changes() is 0 when the number is
      // already stored. Only then does the UPDATE run to refresh the four columns and updated_at.
      insert.reset().bind(1, number).bind(2, collection).bind(3, subject).bind(4, ruling_date).bind(5, status);
      insert.run();
      if (conn.changes() == 0) {
        update.reset().bind(1, collection).bind(2, subject).bind(3, ruling_date).bind(4, status).bind(5, number);
        update.run();
      }
      auto codes = entry.find("hts_codes");
      if (codes != entry.end() && codes->is_array()) {
        for (const auto& c : *codes) {
          const std::string digits = normalize_code_value(c);
          // Codes shorter than six digits are not linked because the lookups need at least a full
          // subheading to form their range.
          if (digits.size() < 6) continue;
          link.reset().bind(1, number).bind(2, digits);
          link.run();
        }
      }
      ++count;
    }
    tx.commit();
    return count;
  } catch (const std::exception& e) {
    log_.error(std::string("CBP ruling save failed: ") + e.what());
    return 0;
  }
}

int save_rulings(DatabaseCore& db, const nlohmann::json& rulings) { return save_rulings(db.connection(), rulings); }

std::vector<RulingRecord> find_active_rulings(SqlConnection& conn, std::string_view code, int limit) {
  std::vector<RulingRecord> out;
  const std::string digits = normalize_code(code);
  if (digits.size() < 6) return out;
  // A range on the indexed column instead of LIKE: every code that begins with the six digits
  // sorts at or after them and before the same six digits with the last one raised by one.
  const std::string low = digits.substr(0, 6);
  std::string high = low;
  // For "850440" the upper bound is "850441". For "850449" the last character becomes ':', which
  // sorts after every digit, so all codes under 850449 stay inside the range.
  high.back() = static_cast<char>(high.back() + 1);
  Statement& st = conn.prepare(kSelectRulings);
  st.bind(1, low).bind(2, high).bind(3, limit);
  while (st.step()) {
    out.push_back({st.get_text(0), st.get_text(1), st.get_text(2), st.get_text(3), st.get_text(4)});
  }
  st.reset();
  return out;
}

std::vector<RulingRecord> find_active_rulings(DatabaseCore& db, std::string_view code, int limit) {
  return find_active_rulings(db.connection(), code, limit);
}

int64_t exact_ruling_count(SqlConnection& conn, std::string_view code) {
  const std::string digits = normalize_code(code);
  if (digits.size() < 6) return 0;
  Statement& st = conn.prepare(
      "SELECT COUNT(*) FROM cbp_ruling_hts h JOIN cbp_rulings r ON r.ruling_number = h.ruling_number "
      "WHERE h.hts_code_normalized = ? AND r.status = 'active'");
  // Equality on the whole normalised code, so "8504.40" counts only links stored as "850440", not
  // longer codes under it.
  st.bind(1, digits);
  int64_t n = st.step() ? st.get_int(0) : 0;
  st.reset();
  return n;
}

int64_t exact_ruling_count(DatabaseCore& db, std::string_view code) {
  return exact_ruling_count(db.connection(), code);
}

nlohmann::json ruling_to_json(const RulingRecord& r) {
  return {{"ruling_number", r.ruling_number},
          {"collection", r.collection},
          {"subject", r.subject},
          {"ruling_date", r.ruling_date},
          {"status", r.status}};
}
