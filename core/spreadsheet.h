// Reads the first worksheet of an Excel workbook (.xlsx or .xls) as text cells and writes it as
// CSV text, the form in which spreadsheet invoices are sent to the language model.
#pragma once

#include <string>
#include <vector>

using SheetRows = std::vector<std::vector<std::string>>;

struct SheetReadResult {
  bool ok = false;
  std::string error;  // what went wrong, for the broker (when !ok)
  SheetRows rows;     // first row = column headers; every row padded to the same width
};

// Dispatches on the extension (xlsx or xls, any case).
SheetReadResult read_first_sheet(const std::string& path);
SheetReadResult read_xlsx_first_sheet(const std::string& path);
SheetReadResult read_xls_first_sheet(const std::string& path);

// Comma-separated, "\n" line ends, a field quoted (with doubled quotes) only when it holds a comma,
// a quote or a line break.
std::string rows_to_csv(const SheetRows& rows);

// Excel serial day number (1900 or 1904 date system) rendered with an Excel number format code
// such as "yyyy-mm-dd" or "m/d/yyyy h:mm AM/PM".
std::string render_excel_date(double serial, const std::string& format_code, bool date1904 = false);
// True when the number format (built-in id or custom code) shows a date or time.
bool is_date_format(int num_fmt_id, const std::string& format_code);
