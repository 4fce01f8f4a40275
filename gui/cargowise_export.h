// The CargoWise customs-declaration CSV: 19 columns, one record per line item of every file row
// that holds results; UTF-8 with byte-order mark, CRLF, RFC 4180 quoting.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

class PdfDropTab;

const QStringList& export_headers();

// An item field as written: whole numbers without decimals, other numbers in their shortest form
// with at least one decimal, text unchanged, null as empty.
QString export_field_text(const QVariant& value);
// One field, quoted only when it holds a comma, a double quote or a line break.
QString csv_field(const QString& value);
// The whole file: BOM, header row, records; every record ends with CR LF.
QByteArray cargowise_csv_bytes(const QList<QStringList>& rows);

QStringList row_for_item(const PdfDropTab& tab, const QString& filename, const QString& invoice_no,
                         const QString& vendor, const QString& total_text, const QString& invoice_date,
                         const QVariantMap& item);
QList<QStringList> build_export_rows(const PdfDropTab& tab);
void export_to_cargowise(PdfDropTab& tab);
