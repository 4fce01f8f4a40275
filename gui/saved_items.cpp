/*
 * Converts the variant map to a record, saves it under the file name, and returns the new item ids
 * as qint64.
 */
#include "saved_items.h"

#include "db_manager.h"
#include "json_variant.h"

QList<qint64> save_items_for_result(DatabaseManager& db, const QString& filename, const QVariantMap& data) {
  QList<qint64> ids;
  for (int64_t id : db.save_parsed_data(filename.toStdString(), variant_to_record(data)))
    ids.append(id);
  return ids;
}
