// The duty simulator panel: estimated duty of the checked candidate by country of origin, the
// saving against sourcing from China, and a printed report of that estimate.
#pragma once

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QString>

class QTextDocument;

class DutySimulatorPanel : public QGroupBox {
  Q_OBJECT
 public:
  explicit DutySimulatorPanel(QWidget* parent = nullptr);

  void inject_data(const QString& hts_code, double value, const QString& general_rate,
                   const QString& special_rate = QString(), bool exclusion = false, double exclusion_savings = 0.0);
  // Recalculates for the selected origin.
  void calculate();
  // The report as HTML (values inserted as they are).
  QString report_html(const QString& generated_at) const;
  // Prints the report to a PDF file; false with `error` set on failure.
  bool write_report_pdf(const QString& path, QString* error) const;
  // The button's action: asks for a path, prints, reports.
  void export_pdf();

  double invoice_value() const { return value_; }
  QString rate_source() const { return rate_source_; }

  QLabel* lbl_hts;
  QLabel* lbl_value;
  QLabel* lbl_rate;
  QComboBox* combo_origin;
  QLabel* lbl_exclusion;
  QLabel* lbl_total;
  QLabel* lbl_savings;
  QLabel* lbl_preference;
  QPushButton* btn_pdf;

 private:
  double value_ = 0.0;
  QString hts_code_ = "N/A";
  QString general_rate_ = "N/A";
  QString special_rate_;
  QString rate_source_ = "N/A";
  bool exclusion_ = false;
  double exclusion_savings_ = 0.0;
};

// Prints a rich-text document onto a Letter-size PDF page by page (our own pagination: each page
// is a window onto the laid-out document). The file appears only when complete. True on success.
bool print_document_to_pdf(QTextDocument& document, const QString& path, QString* error);
