// Two sample invoice workbooks for trying the workbench without documents of one's own.
#pragma once

#include <QString>
#include <QStringList>

inline constexpr const char* DEMO_FOLDER = "demo_assets";
// The spreadsheet writer behind the demo workbooks.
inline constexpr const char* DEMO_WRITER_NAME = "libxlsxwriter";

// Writes each demo workbook that does not exist yet into `folder` (created with its parents) and
// returns both paths in order. On a write failure returns an empty list and sets `error`.
QStringList ensure_demo_files(const QString& folder = DEMO_FOLDER, QString* error = nullptr);
