/*
 * Stores parsed invoices, their line items, and the per-item confirmation columns that make up the
 * audit trail. save_parsed_data upserts the invoice row by file name and replaces all of its
 * items, but refuses while any item carries a confirmation. update_audit_trail fills one item's
 * confirmation by id, and rollback_audit_trail_by_file clears them for a file, which lets a
 * re-parse proceed again. Each write runs inside a Transaction, and each public method catches
 * exceptions, logs them and returns 0, false or an empty list.
 */
#include "db_writes.h"

#include <ctime>

#include "log.h"
#include "pyjson.h"

namespace {

const Logger log_("core.db_manager");

// The text stored for a record value: strings as they are, numbers in their ordinary decimal form,
// null and missing as empty text.
std::string text_value(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  const auto& v = *it;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return py_float_repr(v.get<double>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

// Missing, null, false, 0, 0.0, "" and empty arrays or objects are false; the string "0" is true
// because it is not empty.
bool truthy(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  const auto& v = *it;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return !v.empty();
}

// Binds a value as SQLite would receive it from the record (missing → NULL).
void bind_value(Statement& st, int index, const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    st.bind(index, nullptr);
    return;
  }
  const auto& v = *it;
  if (v.is_boolean())
    st.bind(index, static_cast<int64_t>(v.get<bool>()));
  else if (v.is_number_integer())
    st.bind(index, v.get<int64_t>());
  else if (v.is_number_unsigned())
    st.bind(index, static_cast<int64_t>(v.get<uint64_t>()));
  else if (v.is_number_float())
    st.bind(index, v.get<double>());
  else if (v.is_string())
    st.bind(index, v.get<std::string>());
  else
    st.bind(index, v.dump());
}

// Local wall-clock time as "YYYY-MM-DD HH:MM:SS" (19 characters); localtime_r is the POSIX
// reentrant form.
std::string local_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The highest matching id, or none when the file has no parsed invoice.
std::optional<int64_t> invoice_id_of(SqlConnection& conn, const std::string& filename) {
  auto& st = conn.prepare("SELECT id FROM parsed_invoices WHERE filename = ? ORDER BY id DESC LIMIT 1");
  st.bind(1, filename);
  std::optional<int64_t> id;
  if (st.step()) id = st.get_int(0);
  st.reset();
  return id;
}

// An item counts as confirmed when it has a non-empty confirmed code or source; the rollback sets
// both to NULL, which brings the count back to zero.
int64_t confirmed_count(SqlConnection& conn, int64_t invoice_id) {
  auto& st = conn.prepare(
      "SELECT COUNT(*) FROM parsed_items WHERE invoice_id = ? AND "
      "((confirmed_hs_code IS NOT NULL AND confirmed_hs_code != '') OR "
      "(confirmation_source IS NOT NULL AND confirmation_source != ''))");
  st.bind(1, invoice_id);
  int64_t n = st.step() ? st.get_int(0) : 0;
  st.reset();
  return n;
}

}  // namespace

// Returns the rowid of the new row, or 0 when anything throws before the commit.
int64_t DataWriteMixin::insert_invoice(const std::string& filename, const std::string& file_path) {
  SqlConnection& conn = connection();
  try {
    Transaction tx(conn);
    auto& st = conn.prepare("INSERT INTO invoices (filename, file_path) VALUES (?, ?)");
    st.bind(1, filename).bind(2, file_path);
    st.run();
    int64_t id = conn.last_insert_rowid();
    tx.commit();
    return id;
  } catch (const std::exception& e) {
    log_.error(std::string("Invoice insert failed: ") + e.what());
    return 0;
  }
}

// A file with no parsed invoice, or a lookup that throws, reports false.
bool DataWriteMixin::has_confirmations(const std::string& filename) {
  SqlConnection& conn = connection();
  try {
    auto id = invoice_id_of(conn, filename);
    return id && confirmed_count(conn, *id) > 0;
  } catch (const std::exception& e) {
    log_.error("Confirmation lookup failed for " + filename + ": " + e.what());
    return false;
  }
}

std::vector<int64_t> DataWriteMixin::save_parsed_data(const std::string& filename, const nlohmann::json& record) {
  SqlConnection& conn = connection();
  try {
    // BEGIN IMMEDIATE: the write lock is held from the confirmation count on, so a confirmation
    // written on another connection cannot fall between the guard and the rewrite.
    Transaction tx(conn, /*immediate=*/true);
    // Example: a file with 2 confirmed items returns {} here before anything is written, which is
    // the same value as a failed save.
    if (auto existing = invoice_id_of(conn, filename)) {
      int64_t confirmed = confirmed_count(conn, *existing);
      if (confirmed > 0) {
        log_.error("[" + filename + "] Refusing to overwrite " + std::to_string(confirmed) +
                   " confirmed item(s) — re-parsing would destroy the CBP audit trail. Reset the confirmation first.");
        return {};
      }
    }
    // A record that is not an object is treated as {}, so the invoice keeps empty fields and all
    // of its items are removed.
    const nlohmann::json& rec = record.is_object() ? record : nlohmann::json::object();
    // INSERT OR IGNORE creates the row only when the UNIQUE file name is new; the UPDATE below
    // then writes the fields in both cases, so an existing invoice keeps its id across re-parses.
    auto& ins = conn.prepare(
        "INSERT OR IGNORE INTO parsed_invoices (filename, invoice_number, vendor, total_amount, currency, "
        "invoice_date) "
        "VALUES (?, ?, ?, ?, ?, ?)");
    ins.bind_all(filename, text_value(rec, "invoice_number"), text_value(rec, "vendor"),
                 text_value(rec, "total_amount"), text_value(rec, "currency"), text_value(rec, "invoice_date"));
    ins.run();
    auto& upd = conn.prepare(
        "UPDATE parsed_invoices SET invoice_number = ?, vendor = ?, total_amount = ?, currency = ?, invoice_date = ? "
        "WHERE filename = ?");
    upd.bind_all(text_value(rec, "invoice_number"), text_value(rec, "vendor"), text_value(rec, "total_amount"),
                 text_value(rec, "currency"), text_value(rec, "invoice_date"), filename);
    upd.run();
    // The id is read back by file name because an ignored insert leaves last_insert_rowid
    // unchanged.
    auto invoice_id = invoice_id_of(conn, filename);
    if (!invoice_id) throw DbError("invoice row missing after upsert");

    // All old items are deleted before the new ones are inserted, so every re-parse gives the
    // items fresh ids.
    auto& del = conn.prepare("DELETE FROM parsed_items WHERE invoice_id = ?");
    del.bind(1, *invoice_id);
    del.run();

    std::vector<int64_t> ids;
    auto items = rec.find("items");
    if (items != rec.end() && items->is_array()) {
      auto& item_ins = conn.prepare(
          "INSERT INTO parsed_items (invoice_id, description, hs_code, qty, unit_price, amount, exclusion_eligible, "
          "exclusion_confidence, exclusion_reasoning, exclusion_estimated_savings_pct) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      for (const auto& raw : *items) {
        // A non-object item is stored as a row of empty text with eligibility 0.
        const nlohmann::json& item = raw.is_object() ? raw : nlohmann::json::object();
        // The same prepared statement is reused for each item, so it is reset before it is bound
        // again.
        item_ins.reset();
        item_ins.bind(1, *invoice_id)
            .bind(2, text_value(item, "description"))
            .bind(3, text_value(item, "hs_code"))
            .bind(4, text_value(item, "qty"))
            .bind(5, text_value(item, "unit_price"))
            .bind(6, text_value(item, "amount"))
            .bind(7, static_cast<int64_t>(truthy(item, "exclusion_eligible") ? 1 : 0));
        // Example: {"qty": 2, "exclusion_eligible": "yes"} stores qty "2", eligible 1, and NULL
        // confidence and savings.
        bind_value(item_ins, 8, item, "exclusion_confidence");
        item_ins.bind(9, text_value(item, "exclusion_reasoning"));
        bind_value(item_ins, 10, item, "exclusion_estimated_savings_pct");
        item_ins.run();
        // An insert that reported no change records 0, which keeps the returned ids aligned
        // one-to-one with the input items.
        ids.push_back(conn.changes() > 0 ? conn.last_insert_rowid() : 0);
      }
    }
    tx.commit();
    log_.info("[" + filename + "] DB sealed — " + std::to_string(ids.size()) + " items stored");
    return ids;
  } catch (const std::exception& e) {
    log_.error(std::string("DB seal failed: ") + e.what());
    return {};
  }
}

bool DataWriteMixin::update_audit_trail(int64_t item_id, const std::string& confirmed_hts, const std::string& duty,
                                        int confidence, const std::string& candidates,
                                        const std::optional<nlohmann::json>& exclusion_data, const std::string& source,
                                        std::optional<int> verify_score,
                                        const std::optional<std::string>& verify_evidence) {
  SqlConnection& conn = connection();
  try {
    std::string now = local_now();
    // A missing or non-object exclusion_data becomes {}, which stores eligibility 0, NULL
    // confidence and savings, and empty reasoning.
    const nlohmann::json ex =
        exclusion_data && exclusion_data->is_object() ? *exclusion_data : nlohmann::json::object();
    Transaction tx(conn);
    auto& st = conn.prepare(
        "UPDATE parsed_items SET confirmed_hs_code = ?, confirmed_duty = ?, confirmed_at = ?, ai_confidence = ?, "
        "ai_candidates = ?, exclusion_eligible = ?, exclusion_confidence = ?, exclusion_reasoning = ?, "
        "exclusion_estimated_savings_pct = ?, confirmation_source = ?, verify_score = ?, verify_evidence = ? "
        "WHERE id = ?");
    // The confirmation time is taken from local_now() rather than CURRENT_TIMESTAMP, so it is
    // stored as local time.
    st.bind(1, confirmed_hts).bind(2, duty).bind(3, now).bind(4, confidence).bind(5, candidates);
    st.bind(6, static_cast<int64_t>(truthy(ex, "exclusion_eligible") ? 1 : 0));
    bind_value(st, 7, ex, "exclusion_confidence");
    st.bind(8, text_value(ex, "exclusion_reasoning"));
    bind_value(st, 9, ex, "exclusion_estimated_savings_pct");
    st.bind(10, source);
    // An absent verify score or evidence is stored as NULL, which replaces any value the item
    // already had.
    if (verify_score)
      st.bind(11, *verify_score);
    else
      st.bind(11, nullptr);
    if (verify_evidence)
      st.bind(12, *verify_evidence);
    else
      st.bind(12, nullptr);
    st.bind(13, item_id);
    st.run();
    // A confirmation that reaches no item (deleted by a re-parse a moment ago, or never stored) is
    // a failure: reporting it as recorded would leave the broker believing the audit trail has it.
    if (conn.changes() == 0) throw DbError("item " + std::to_string(item_id) + " does not exist");
    tx.commit();
    log_.info("[item_id:" + std::to_string(item_id) + "] Audit Trail recorded — HTS: " + confirmed_hts +
              ", source: " + source + ", confidence: " + std::to_string(confidence) + "%");
    return true;
  } catch (const std::exception& e) {
    log_.error(std::string("Audit Trail Update Failed: ") + e.what());
    return false;
  }
}

// Only the items of the file's newest invoice are cleared, and eligibility becomes NULL rather
// than the 0 written by save_parsed_data. A file with no invoice changes no rows and still returns
// true.
bool DataWriteMixin::rollback_audit_trail_by_file(const std::string& filename) {
  SqlConnection& conn = connection();
  try {
    Transaction tx(conn);
    auto& st = conn.prepare(
        "UPDATE parsed_items SET confirmed_hs_code = NULL, confirmed_duty = NULL, confirmed_at = NULL, "
        "ai_confidence = NULL, ai_candidates = NULL, exclusion_eligible = NULL, exclusion_confidence = NULL, "
        "exclusion_reasoning = NULL, exclusion_estimated_savings_pct = NULL, confirmation_source = NULL, "
        "verify_score = NULL, verify_evidence = NULL "
        "WHERE invoice_id = (SELECT id FROM parsed_invoices WHERE filename = ? ORDER BY id DESC LIMIT 1)");
    st.bind(1, filename);
    st.run();
    tx.commit();
    log_.info("Successfully rolled back DB audit trail for file: " + filename);
    return true;
  } catch (const std::exception& e) {
    log_.error("Audit Trail Rollback Failed for " + filename + ": " + e.what());
    return false;
  }
}
