// The workbench's road into the database manager and the engine: item and candidate records are
// QVariantMaps on this side, JSON records on the other. Every function here passes the failures
// of the call it wraps on to its caller (exceptions stay exceptions, false stays false).
#pragma once

#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <nlohmann/json.hpp>
#include <optional>

#include "json_variant.h"

class DatabaseManager;

// search_hts_candidates with the item's predicted_subheadings, search_keywords and query_embedding.
QVariantList search_item_candidates(DatabaseManager& db, const QVariantMap& item);
// search_hts_candidates with one code as the only subheading, no keywords, no query vector.
QVariantList search_code_candidates(DatabaseManager& db, const QString& code);
// The eligibility record of check_exclusion_eligibility.
QVariantMap exclusion_eligibility(DatabaseManager& db, const QString& code);

struct Verdict {
  std::optional<int> score;
  std::optional<QString> evidence;
};
// score_candidate with the candidate and the subheadings (failures propagate).
Verdict score_for(DatabaseManager* db, const QVariantMap& candidate, const QVariantList& subheadings);

struct AuditWrite {
  qint64 item_id = 0;
  QString confirmed_hts;
  QString confirmed_duty;
  std::optional<int> confidence;
  QString candidates_text;
  std::optional<QVariantMap> exclusion_data;
  QString source;
  std::optional<int> verify_score;
  std::optional<QString> verify_evidence;
};
bool write_audit_trail(DatabaseManager& db, const AuditWrite& w);
bool rollback_file(DatabaseManager& db, const QString& filename);
// record_example with the item's description and query_embedding (broker source).
bool learn_example(DatabaseManager& db, const QVariantMap& item, const QString& code);
// invoice_date of the file's parsed_invoices row ("" when none); failures propagate.
QString invoice_date_for(DatabaseManager& db, const QString& filename);
// save_parsed_data with the extraction's record; the new item ids (empty when the store refused or failed).
QList<qint64> save_items_for_result(DatabaseManager& db, const QString& filename, const QVariantMap& data);
