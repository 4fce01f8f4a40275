// The document queue: taking documents in (drop, file dialog, folder dialog), adding and clearing
// rows, the re-parse refusal, and handing waiting documents to the parse queue.
#pragma once

#include <QString>
#include <QStringList>

class PdfDropTab;
class QDragEnterEvent;
class QDragLeaveEvent;
class QDropEvent;
class QTableWidget;

const QStringList& allowed_ext();
// True when the lower-cased path ends with an accepted extension.
bool qualifies(const QString& path);
// Every qualifying file below a folder, subfolders included, in walk order.
QStringList collect_documents(const QString& folder);

void handle_drag_enter(PdfDropTab& tab, QDragEnterEvent* event);
void handle_drag_leave(PdfDropTab& tab, QDragLeaveEvent* event);
void handle_drop(PdfDropTab& tab, QDropEvent* event);
void open_file_dialog(PdfDropTab& tab);
void open_folder_dialog(PdfDropTab& tab);
void add_file_to_table(PdfDropTab& tab, const QString& path);
void clear_table_and_data(PdfDropTab& tab);
void mark_already_verified(PdfDropTab& tab, int row, const QString& filename);
void trigger_parsing(PdfDropTab& tab);
QString cell_text(const QTableWidget* table, int row, int column);
// Sets a cell's text, colour (empty: none of its own) and tooltip, creating the cell when missing.
void set_status_cell(QTableWidget* table, int row, const QString& text, const QString& color = QString(),
                     const QString& tooltip = QString());
