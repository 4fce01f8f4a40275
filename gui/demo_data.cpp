/*
 * Creates two sample invoice workbooks with libxlsxwriter. ensure_demo_files makes the folder,
 * writes each missing workbook through write_workbook and returns both paths in a fixed order. An
 * existing file is kept as it is, and the first failure stops the run with an empty list.
 */
#include "demo_data.h"

#include <xlsxwriter.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVariant>
#include <vector>

namespace {

using Row = std::vector<QVariant>;

// One worksheet: the header row, then the values; an invalid QVariant leaves the cell empty.
bool write_workbook(const QString& path, const QStringList& header, const std::vector<Row>& rows, QString* error) {
  // Written next to the target and renamed into place, so a half-written workbook never stays.
  const QString temp = path + ".part";
  const QByteArray native = QFile::encodeName(temp);
  // workbook_new returns null when the workbook cannot be started, and the error then names the
  // temporary path.
  lxw_workbook* wb = workbook_new(native.constData());
  if (!wb) {
    if (error) *error = "Cannot create " + temp;
    return false;
  }
  lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
  for (int c = 0; c < header.size(); ++c)
    worksheet_write_string(ws, 0, c, header[c].toUtf8().constData(), nullptr);
  // Data row r lands on sheet row r + 1, below the header; only doubles are stored as numbers, and
  // everything else is stored as text.
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t c = 0; c < rows[r].size(); ++c) {
      const QVariant& v = rows[r][c];
      if (!v.isValid()) continue;
      if (v.typeId() == QMetaType::Double)
        worksheet_write_number(ws, static_cast<lxw_row_t>(r + 1), static_cast<lxw_col_t>(c), v.toDouble(), nullptr);
      else
        worksheet_write_string(ws, static_cast<lxw_row_t>(r + 1), static_cast<lxw_col_t>(c),
                               v.toString().toUtf8().constData(), nullptr);
    }
  }
  // workbook_close writes the file and frees the workbook; on failure the partial temporary file
  // is removed.
  const lxw_error rc = workbook_close(wb);
  if (rc != LXW_NO_ERROR) {
    QFile::remove(temp);
    if (error) *error = QString("Cannot write %1: %2").arg(path, lxw_strerror(rc));
    return false;
  }
  if (!QFile::rename(temp, path)) {
    QFile::remove(temp);
    if (error) *error = "Cannot move the workbook into place: " + path;
    return false;
  }
  return true;
}

}  // namespace

QStringList ensure_demo_files(const QString& folder, QString* error) {
  if (!QDir().mkpath(folder)) {
    if (error) *error = "Cannot create the folder " + folder;
    return {};
  }
  const QString furniture = QDir(folder).filePath("Demo_01_Furniture_Invoice.xlsx");
  const QString pipes = QDir(folder).filePath("Demo_02_SteelPipes_Invoice.xlsx");
  if (!QFileInfo::exists(furniture) &&
      !write_workbook(furniture, {"InvoiceNo", "Date", "Vendor", "Origin", "Description", "Amount"},
                      {{"DEMO-9401", "2026-07-06", "OfficePro Mfg", "South Korea", "Ergonomic Office Swivel Chair",
                        QVariant(4500.0)}},
                      error))
    return {};
  // The pipes workbook's second row holds only "Misc" in its middle column: its invalid cells are
  // skipped, so the first and third cells of sheet row 3 stay empty.
  if (!QFileInfo::exists(pipes) &&
      !write_workbook(
          pipes, {"INV_#", "Desc", "Total_USD"},
          {{"DEMO-7304", "Industrial Steel Pipes (27.6 MPa)", QVariant(12000.0)}, {QVariant(), "Misc", QVariant()}},
          error))
    return {};
  return {furniture, pipes};
}
