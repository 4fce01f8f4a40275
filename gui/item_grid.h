// The item grid: one row per line item of the selected file.
#pragma once

#include <QStringList>
#include <QTableWidget>
#include <QVariantList>
#include <QVariantMap>

inline constexpr const char* STATUS_BROKER = "Broker Verified";
inline constexpr const char* STATUS_AI = "AI Auto-Confirm";
inline constexpr const char* STATUS_UNCONFIRMED = "Unconfirmed";

const QStringList& item_grid_headers();
// The item status shown in the "Status" column.
QString item_status_label(const QVariantMap& item);
// The five cell texts of an item's row.
QStringList item_row_values(const QVariantMap& item);

class ItemGridWidget : public QTableWidget {
  Q_OBJECT
 public:
  explicit ItemGridWidget(QWidget* parent = nullptr);
  // Replaces all rows (signals blocked: filling never emits item_selected); no row is selected.
  void set_items(const QVariantList& items);
  // Rewrites one row's cells from the item (after a confirmation); selection and signals untouched.
  void update_row(int row, const QVariantMap& item);

 signals:
  void item_selected(int index);
};
