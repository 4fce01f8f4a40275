// Small widgets shared by the main window and the tabs.
#pragma once

#include <QLabel>
#include <QTableWidget>
#include <QVariantList>
#include <QWidget>

class StatusBarWidget : public QWidget {
  Q_OBJECT
 public:
  explicit StatusBarWidget(QWidget* parent = nullptr);
  void set_status(const QString& text);
  QLabel* label() const { return label_; }

 private:
  QLabel* label_;
};

class DropAreaLabel : public QLabel {
  Q_OBJECT
 public:
  explicit DropAreaLabel(const QString& text = QString(), QWidget* parent = nullptr);

 signals:
  void drag_enter_signal(QDragEnterEvent* event);
  void drop_signal(QDropEvent* event);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
};

class ResultTableWidget : public QTableWidget {
  Q_OBJECT
 public:
  explicit ResultTableWidget(QWidget* parent = nullptr);
  // Updates the row whose column 0 is `file_name` (status always, the rest when given) or appends one.
  void update_or_add_result(const QString& file_name, const QString& status, const QString* invoice_no = nullptr,
                            const QString* vendor = nullptr, const QString* amount = nullptr);
};

class ItemsTableWidget : public QTableWidget {
  Q_OBJECT
 public:
  explicit ItemsTableWidget(QWidget* parent = nullptr);
  void update_items(const QVariantList& items);
};

// Applies the common table settings: alternating rows, no editing, whole-row selection, no row numbers.
void apply_table_defaults(QTableWidget* table);

class DatabaseManager;

// A tab whose work is not part of this build yet: a plain centred notice.
class PlaceholderPanel : public QWidget {
  Q_OBJECT
 public:
  PlaceholderPanel(const QString& title, QWidget* parent = nullptr);
  void set_db(DatabaseManager* db) { db_ = db; }
  DatabaseManager* db() const { return db_; }

 private:
  DatabaseManager* db_ = nullptr;
};
