// Stores a parsed invoice and returns its item ids (empty when the store refused or failed).
#pragma once

#include <QList>
#include <QString>
#include <QVariantMap>

class DatabaseManager;

QList<qint64> save_items_for_result(DatabaseManager& db, const QString& filename, const QVariantMap& data);
