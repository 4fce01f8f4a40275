/*
 * Derives audit labels and file statuses from item records held as Qt variant maps, and guards
 * re-parsing through the database. The item helpers read the confirmation_source and origin
 * fields, treating missing or null values as empty text. They compare the upper-cased source
 * against the CONFIRM_SOURCE constants, while file_badge turns per-file counts into a status text
 * and colour.
 */
#include "audit_status.h"

#include <exception>

#include "db_manager.h"
#include "log.h"

namespace {
const Logger _log("CustomsLog");
}

bool is_confirmed_status(const QString& status) {
  // This is a substring match, so plain, broker-verified and partial Completed statuses all count,
  // as does the AI Auto-Confirmed one.
  return status.contains("Completed") || status.contains("Auto-Confirmed");
}

QString confirmation_source_of(const QVariantMap& item) {
  const QVariant v = item.value("confirmation_source");
  if (!v.isValid() || v.isNull()) return QString();
  // Upper-casing lets a stored "broker_manual" compare equal to CONFIRM_SOURCE_BROKER.
  return v.toString().toUpper();
}

bool is_broker_confirmed(const QVariantMap& item) { return confirmation_source_of(item) == CONFIRM_SOURCE_BROKER; }

QString hts_source_label(const QVariantMap& item) {
  const QString source = confirmation_source_of(item);
  if (source == CONFIRM_SOURCE_BROKER) return "Broker Manual";
  if (source == CONFIRM_SOURCE_AI) return "AI Auto-Confirm (Unreviewed)";
  if (source == CONFIRM_SOURCE_BATCH) return "Broker Batch Approved (Group)";
  return "Unconfirmed";
}

QString resolve_origin(const QVariantMap& item) {
  auto text_of = [&](const char* key) {
    const QVariant v = item.value(key);
    return (!v.isValid() || v.isNull()) ? QString() : v.toString();
  };
  QString origin = text_of("origin");
  if (origin.trimmed().isEmpty()) origin = text_of("country_of_origin");
  origin = origin.trimmed();
  if (origin.isEmpty() || origin.toUpper() == "US (DEFAULT)") return QString();
  return origin;
}

StatusBadge file_badge(int verified, int total) {
  // Example: 3 of 3 gives Broker Verified, 1 of 3 the partial warning and 0 of 3 plain Completed.
  // A total of 0 never counts as fully verified.
  if (total > 0 && verified >= total) return {STATUS_BROKER_VERIFIED, COLOR_SUCCESS};
  if (verified > 0)
    return {QString("⚠️ Completed (Partial — %1 of %2 verified)").arg(verified).arg(total), COLOR_WARNING};
  return {STATUS_PARSED, COLOR_SUCCESS};
}

bool should_refuse_reparse(DatabaseManager* db, const QString& filename) {
  if (!db) return false;
  try {
    return db->has_confirmations(filename.toStdString());
  } catch (const std::exception& e) {
    _log.error("Re-parse guard lookup failed for " + filename.toStdString() + ": " + e.what());
    return false;
  }
}

QVariantList as_item_list(const QVariant& entry) {
  if (entry.typeId() == QMetaType::QVariantList) return entry.toList();
  if (entry.typeId() == QMetaType::QVariantMap) return QVariantList{entry};
  return {};
}
