/*
 * Turns the confirmed rows of the result table into a 19-column customs CSV. build_export_rows
 * keeps rows whose status cell reads as confirmed and whose items in invoice_items_map are not the
 * pending placeholder. It then calls row_for_item once per line item, so a file with three items
 * gives three records that share its name, invoice number, vendor, total and invoice date.
 * cargowise_csv_bytes adds the byte-order mark, the header row and the quoting, and
 * export_to_cargowise checks that there is data, asks for a path, writes the bytes and reports the
 * count.
 */
#include "cargowise_export.h"

#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <exception>

#include "audit_status.h"
#include "db_manager.h"
#include "document_queue.h"
#include "install_key.h"
#include "log.h"
#include "pyjson.h"
#include "tab_pdf_drop.h"
#include "workbench_db.h"

namespace {
const Logger _log("CustomsLog");

std::string s(const QString& q) { return q.toStdString(); }

// Keeps ASCII digits only, so "8471.30.0100" becomes "8471300100"; digits from other scripts are
// dropped because their code points are 128 or above.
QString digits_of(const QString& text) {
  QString out;
  for (const QChar c : text)
    if (c.isDigit() && c.unicode() < 128) out += c;
  return out;
}

// A missing field takes the default; a present one is written as the extraction gave it.
QString field_or(const QVariantMap& item, const char* key, const QString& fallback) {
  // A key that is present but null gives an empty field, not the fallback, because
  // export_field_text turns null into empty text.
  return item.contains(key) ? export_field_text(item.value(key)) : fallback;
}

// Strips the dollar sign and thousands separators from the table's total cell: "$1,234.50" gives
// "1234.50", and an empty or dollar-only cell gives "0".
QString total_from_cell(const QString& cell) {
  QString t = cell;
  t.remove('$');
  t.remove(',');
  t = t.trimmed();
  return t.isEmpty() ? QString("0") : t;
}

// Only the first search match's pga_flags are used. No database, an empty code, no match, empty
// flags or an exception all give "N/A", and exceptions are logged at debug level so one failed
// lookup does not stop the export.
QString pga_flags_for(DatabaseManager* db, const QString& code) {
  if (!db || code.isEmpty()) return "N/A";
  try {
    const QVariantList found = search_code_candidates(*db, code);
    if (!found.isEmpty()) {
      const QVariant flags = found.first().toMap().value("pga_flags");
      if (!flags.isNull() && !flags.toString().isEmpty()) return flags.toString();
    }
  } catch (const std::exception& e) {
    _log.debug("PGA lookup failed for " + s(code) + ": " + e.what());
  }
  return "N/A";
}

QString invoice_date_of(DatabaseManager* db, const QString& filename) {
  if (!db) return QString();
  try {
    return invoice_date_for(*db, filename);
  } catch (const std::exception& e) {
    _log.debug("invoice_date lookup failed for " + s(filename) + ": " + e.what());
    return QString();
  }
}

// Text counts as set when it is non-empty; every other valid, non-null type goes through
// QVariant's bool conversion, so 0 or 0.0 is unset.
bool is_flag_set(const QVariant& v) {
  if (!v.isValid() || v.isNull()) return false;
  if (v.typeId() == QMetaType::QString) return !v.toString().isEmpty();
  return v.toBool();
}

}  // namespace

const QStringList& export_headers() {
  static const QStringList headers{"Original_File_Name",
                                   "Invoice_Number",
                                   "Invoice_Date",
                                   "Vendor_Name",
                                   "HTS_Code_10",
                                   "Product_Description",
                                   "Country_of_Origin",
                                   "Quantity_UOM",
                                   "Total_Value",
                                   "Currency",
                                   "Importer",
                                   "Port",
                                   "Entry_Type",
                                   "Sec301_Exclusion_Eligible",
                                   "Sec301_Exclusion_Code",
                                   "AI_Confidence_Pct",
                                   "PGA_Flags",
                                   "HTS_Source",
                                   "Confirmed_At"};
  return headers;
}

// Integer types print with no decimal point (3 gives "3"), doubles and floats go through
// py_float_repr, bool gives "True" or "False", and any other type uses QVariant's string
// conversion.
QString export_field_text(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return QString();
  switch (value.typeId()) {
    case QMetaType::Bool:
      return value.toBool() ? "True" : "False";
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
      return QString::number(value.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float:
      return QString::fromStdString(py_float_repr(value.toDouble()));
    default:
      return value.toString();
  }
}

// Follows RFC 4180 by doubling inner quotes and wrapping the field: He said "hi", ok becomes "He
// said ""hi"", ok".
QString csv_field(const QString& value) {
  if (value.contains(',') || value.contains('"') || value.contains('\n') || value.contains('\r')) {
    QString quoted = value;
    quoted.replace("\"", "\"\"");
    return "\"" + quoted + "\"";
  }
  return value;
}

QByteArray cargowise_csv_bytes(const QList<QStringList>& rows) {
  // The UTF-8 byte-order mark comes first, and the header row is written even when rows is empty,
  // which gives a header-only file.
  QByteArray out("\xEF\xBB\xBF");
  auto add = [&out](const QStringList& fields) {
    QStringList quoted;
    for (const QString& f : fields)
      quoted << csv_field(f);
    out += quoted.join(',').toUtf8();
    out += "\r\n";
  };
  add(export_headers());
  for (const QStringList& r : rows)
    add(r);
  return out;
}

QStringList row_for_item(const PdfDropTab& tab, const QString& filename, const QString& invoice_no,
                         const QString& vendor, const QString& total_text, const QString& invoice_date,
                         const QVariantMap& item) {
  // The HTS code is the confirmed code in digits only, else the first predicted subheading, else
  // empty; the same code drives the PGA lookup below.
  QString code = digits_of(export_field_text(item.value("confirmed_hts")));
  if (code.isEmpty()) {
    const QVariantList predicted = item.value("predicted_subheadings").toList();
    if (!predicted.isEmpty()) code = digits_of(predicted.first().toString());
  }
  const bool excl = is_flag_set(item.value("exclusion_eligible"));
  const QVariant score = item.value("verify_score");
  // A missing, null or zero score leaves the confidence column empty rather than printing 0.
  const QString score_text =
      (!score.isValid() || score.isNull() || score.toDouble() == 0.0) ? QString() : export_field_text(score);
  // The nineteen fields are in header order. Importer and Port are always empty, Entry_Type is
  // always "01", and the exclusion code is filled only when the item is exclusion-eligible.
  return {filename,
          invoice_no,
          invoice_date,
          vendor,
          code,
          field_or(item, "description", "Item from " + filename),
          resolve_origin(item),
          field_or(item, "qty", "1"),
          field_or(item, "amount", total_text),
          field_or(item, "currency", "USD"),
          "",
          "",
          "01",
          excl ? "Yes" : "No",
          excl ? "9903.88.69" : "",
          score_text,
          pga_flags_for(tab.db, code),
          hts_source_label(item),
          field_or(item, "confirmed_at", "")};
}

QList<QStringList> build_export_rows(const PdfDropTab& tab) {
  QList<QStringList> rows;
  const QTableWidget* table = tab.result_table;
  for (int r = 0; r < table->rowCount(); ++r) {
    // Rows that do not read as confirmed are skipped, and so are confirmed rows whose items are
    // missing or are still the pending placeholder from add_file_to_table.
    if (!is_confirmed_status(cell_text(table, r, 1))) continue;
    const QString filename = cell_text(table, r, 0);
    const QVariantList items = tab.invoice_items_map.value(filename);
    if (items.isEmpty() || is_pending_entry(items)) continue;
    const QString invoice_no = cell_text(table, r, 2);
    const QString vendor = cell_text(table, r, 3);
    // The table-level total and invoice date are read once per file and become the default amount
    // and date for each of its items.
    const QString total = total_from_cell(cell_text(table, r, 4));
    const QString date = invoice_date_of(tab.db, filename);
    for (const QVariant& v : items)
      rows << row_for_item(tab, filename, invoice_no, vendor, total, date, v.toMap());
  }
  return rows;
}

void export_to_cargowise(PdfDropTab& tab) {
  QTableWidget* table = tab.result_table;
  // Both checks run before the save dialog, so no path is asked for when there is nothing to
  // write; the second check looks only at status cells.
  if (table->rowCount() == 0) {
    QMessageBox::warning(&tab, "Export Failed", "No parsed data in the table.");
    return;
  }
  bool any = false;
  for (int r = 0; r < table->rowCount(); ++r)
    if (is_confirmed_status(cell_text(table, r, 1))) any = true;
  if (!any) {
    QMessageBox::warning(&tab, "Nothing to Export",
                         "No confirmed items found.\n\nSelect an HTS code for each invoice (use the radio buttons in "
                         "the bottom panel), then retry the export.");
    return;
  }
  const QString proposed = "CargoWise_Import_" + QDateTime::currentDateTime().toString("yyyyMMdd_HHmmss") + ".csv";
  const QString path = QFileDialog::getSaveFileName(&tab, "Save CargoWise Import CSV", proposed, "CSV Files (*.csv)");
  if (path.isEmpty()) return;
  try {
    const QList<QStringList> rows = build_export_rows(tab);
    const QByteArray bytes = cargowise_csv_bytes(rows);
    atomic_write_file(path.toStdString(), bytes.toStdString());
    _log.info("CargoWise CSV exported: " + s(path) + " (" + std::to_string(rows.size()) + " rows)");
    QMessageBox::information(&tab, "Export Success",
                             QString("%1 item(s) exported.\n\nFile: %2\n\nImport into CargoWise > Customs > File "
                                     "Import.\nMap columns once, then reuse the profile.")
                                 .arg(rows.size())
                                 .arg(QFileInfo(path).fileName()));
  } catch (const std::exception& e) {
    _log.error(std::string("CargoWise CSV export failed: ") + e.what());
    QMessageBox::critical(&tab, "Export Failed", QString::fromStdString(e.what()));
  }
}
