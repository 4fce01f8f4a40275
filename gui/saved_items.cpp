#include "saved_items.h"

#include <QJsonDocument>

#include "db_manager.h"

QList<qint64> save_items_for_result(DatabaseManager& db, const QString& filename, const QVariantMap& data) {
  QByteArray json = QJsonDocument::fromVariant(data).toJson(QJsonDocument::Compact);
  nlohmann::json record = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (record.is_discarded()) return {};
  QList<qint64> ids;
  for (int64_t id : db.save_parsed_data(filename.toStdString(), record))
    ids.append(id);
  return ids;
}
