// Actions on whole files: reset of confirmations, bulk AI auto-confirmation, demo data, and the
// end of a consulting-report export.
#pragma once

#include <QString>

class PdfDropTab;

void undo_confirmation(PdfDropTab& tab);
void bulk_auto_confirm(PdfDropTab& tab);
void load_demo_data(PdfDropTab& tab);
void report_finished(PdfDropTab& tab, bool success, const QString& result, int item_count, double total_value,
                     double total_savings, int pga_total);
// A whole-dollar amount with commas between groups of three digits.
QString whole_dollars(double amount);
