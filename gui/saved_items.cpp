#include "saved_items.h"

#include "db_manager.h"

QList<qint64> save_items_for_result(DatabaseManager&, const QString&, const QVariantMap&) { return {}; }
