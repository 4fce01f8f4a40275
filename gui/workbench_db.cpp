/*
 * Adapts the Qt side to DatabaseManager and to the verification and learning helpers. On the way
 * in, QVariant maps and lists become std strings, vectors and optionals; on the way out, JSON
 * records become QVariant through record_to_variant. Each function is a single call through, apart
 * from invoice_date_for, which runs its own prepared SQL query against parsed_invoices.
 */
#include "workbench_db.h"

#include "db_manager.h"
#include "hts_search.h"
#include "learning_engine.h"
#include "verification.h"

namespace {

// An absent or null value gives nullopt, which keeps "not given" apart from an empty list. Any
// other value goes through toList, so a non-list yields an empty vector.
std::optional<std::vector<std::string>> string_list(const QVariant& v) {
  if (!v.isValid() || v.isNull()) return std::nullopt;
  std::vector<std::string> out;
  for (const QVariant& e : v.toList())
    out.push_back(e.toString().toStdString());
  return out;
}

// Follows the same rule as string_list; entries that are not numbers become 0 through toFloat.
std::optional<std::vector<float>> float_list(const QVariant& v) {
  if (!v.isValid() || v.isNull()) return std::nullopt;
  std::vector<float> out;
  for (const QVariant& e : v.toList())
    out.push_back(e.toFloat());
  return out;
}

std::optional<std::string> opt_text(const std::optional<QString>& s) {
  if (!s) return std::nullopt;
  return s->toStdString();
}

QVariantList to_list(const std::vector<nlohmann::json>& records) {
  QVariantList out;
  for (const auto& r : records)
    out << record_to_variant(r);
  return out;
}

}  // namespace

QVariantList search_item_candidates(DatabaseManager& db, const QVariantMap& item) {
  // Missing subheadings and keywords are sent as empty lists, while a missing embedding stays
  // nullopt.
  auto subheadings = string_list(item.value("predicted_subheadings"));
  if (!subheadings) subheadings = std::vector<std::string>{};
  auto keywords = string_list(item.value("search_keywords"));
  if (!keywords) keywords = std::vector<std::string>{};
  return to_list(db.search_hts_candidates(subheadings, keywords, float_list(item.value("query_embedding"))));
}

QVariantList search_code_candidates(DatabaseManager& db, const QString& code) {
  // The code is searched as the only subheading, with no keywords and no embedding.
  return to_list(db.search_hts_candidates(std::vector<std::string>{code.toStdString()}, std::nullopt, std::nullopt));
}

QVariantMap exclusion_eligibility(DatabaseManager& db, const QString& code) {
  return record_to_variant(db.check_exclusion_eligibility(code.toStdString())).toMap();
}

Verdict score_for(DatabaseManager* db, const QVariantMap& candidate, const QVariantList& subheadings) {
  std::vector<std::string> subs;
  for (const QVariant& s : subheadings)
    subs.push_back(s.toString().toStdString());
  const nlohmann::json verdict = score_candidate(db, variant_to_record(candidate), subs);
  Verdict v;
  // Each field is copied only when it is present with the right JSON type; otherwise the Verdict
  // keeps its defaults.
  if (verdict.contains("verify_score") && verdict["verify_score"].is_number())
    v.score = verdict["verify_score"].get<int>();
  if (verdict.contains("verify_evidence") && verdict["verify_evidence"].is_string())
    v.evidence = QString::fromStdString(verdict["verify_evidence"].get<std::string>());
  return v;
}

bool write_audit_trail(DatabaseManager& db, const AuditWrite& w) {
  std::optional<nlohmann::json> exclusion;
  // Exclusion data is converted only when given; otherwise nullopt is passed on.
  if (w.exclusion_data) exclusion = variant_to_record(*w.exclusion_data);
  // A missing confidence is written as 0.
  return db.update_audit_trail(w.item_id, w.confirmed_hts.toStdString(), w.confirmed_duty.toStdString(),
                               w.confidence.value_or(0), w.candidates_text.toStdString(), exclusion,
                               w.source.toStdString(), w.verify_score, opt_text(w.verify_evidence));
}

bool rollback_file(DatabaseManager& db, const QString& filename) {
  return db.rollback_audit_trail_by_file(filename.toStdString());
}

bool learn_example(DatabaseManager& db, const QVariantMap& item, const QString& code) {
  const QVariant description = item.value("description");
  // A null description is sent as an empty string.
  return record_example(&db, description.isNull() ? std::string() : description.toString().toStdString(),
                        code.toStdString(), float_list(item.value("query_embedding")));
}

QString invoice_date_for(DatabaseManager& db, const QString& filename) {
  Statement& st = db.cursor().prepare("SELECT invoice_date FROM parsed_invoices WHERE filename = ?");
  st.bind(1, filename.toStdString());
  QString date;
  // Only the first matching row is read; when nothing matches, the date stays empty.
  if (st.step()) date = QString::fromStdString(st.get_text(0));
  st.reset();  // ends the read so the connection sees later commits
  return date;
}

QList<qint64> save_items_for_result(DatabaseManager& db, const QString& filename, const QVariantMap& data) {
  QList<qint64> ids;
  for (int64_t id : db.save_parsed_data(filename.toStdString(), variant_to_record(data)))
    ids.append(id);
  return ids;
}
