/*
 * DutySimulatorPanel shows an estimated duty for one item and can print it as a PDF report.
 * inject_data stores the item's code, value, rates and exclusion state in members and calls
 * calculate. calculate reruns estimate_duty for the origin chosen in the combo box and fills the
 * total and savings labels, and changing the origin reruns it. export_pdf builds HTML through
 * report_html and prints it with print_document_to_pdf. report_html reads those label texts and
 * the rate source that calculate stored, so the report shows the last calculation.
 */
#include "duty_simulator.h"

#include <QAbstractTextDocumentLayout>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QMessageBox>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QSaveFile>
#include <QTextDocument>
#include <QVBoxLayout>

#include "duty_rates.h"

namespace {
const char* kExclusionUnchecked = "color: #888888; font-weight: bold; font-size: 12px;";
const char* kExclusionActive = "color: #2e7d32; font-weight: bold; font-size: 12px;";
const char* kExclusionNone = "color: #d32f2f; font-weight: bold; font-size: 12px;";

// The document's own pixels per inch, and the device resolution it is printed at (3 device
// pixels per layout pixel, so thin borders keep a visible width).
constexpr int kLayoutDpi = 96;
// 288 device dots per inch, so one layout pixel is three device pixels.
constexpr int kWriterDpi = 3 * kLayoutDpi;
}  // namespace

DutySimulatorPanel::DutySimulatorPanel(QWidget* parent) : QGroupBox("Duty and Savings Simulator", parent) {
  auto* outer = new QVBoxLayout(this);
  auto* form = new QFormLayout();
  lbl_hts = new QLabel("N/A", this);
  lbl_value = new QLabel("$0.00", this);
  lbl_rate = new QLabel("N/A", this);
  combo_origin = new QComboBox(this);
  combo_origin->addItems(origin_choices());
  lbl_exclusion = new QLabel("Section 301 Exclusion: Not Checked", this);
  lbl_exclusion->setStyleSheet(kExclusionUnchecked);
  lbl_total = new QLabel("$0.00", this);
  lbl_total->setStyleSheet("color: #d32f2f; font-weight: bold; font-size: 14px;");
  lbl_savings = new QLabel("$0.00", this);
  lbl_savings->setStyleSheet("color: #2e7d32; font-weight: bold; font-size: 14px;");
  form->addRow("HTS Code:", lbl_hts);
  form->addRow("Invoice Value:", lbl_value);
  form->addRow("General Rate:", lbl_rate);
  form->addRow("Select Origin:", combo_origin);
  form->addRow("Sec 301 Exclusion:", lbl_exclusion);
  form->addRow("Total Duty:", lbl_total);
  form->addRow("Savings vs China:", lbl_savings);
  outer->addLayout(form);
  lbl_preference = new QLabel(this);
  lbl_preference->setWordWrap(true);
  lbl_preference->setStyleSheet("color: #b45309; font-size: 11px;");
  lbl_preference->hide();
  outer->addWidget(lbl_preference);
  btn_pdf = new QPushButton("Export Duty Consulting Report (PDF)", this);
  btn_pdf->setStyleSheet("background-color: #1565C0; color: white; font-weight: bold; padding: 6px;");
  outer->addWidget(btn_pdf);

  // Every origin change recalculates from the stored members; nothing is injected again.
  connect(combo_origin, &QComboBox::currentIndexChanged, this, [this] { calculate(); });
  connect(btn_pdf, &QPushButton::clicked, this, &DutySimulatorPanel::export_pdf);
}

void DutySimulatorPanel::inject_data(const QString& hts_code, double value, const QString& general_rate,
                                     const QString& special_rate, bool exclusion, double exclusion_savings) {
  // The members are stored before calculate runs because calculate reads them, not these
  // arguments.
  hts_code_ = hts_code;
  value_ = value;
  general_rate_ = general_rate;
  special_rate_ = special_rate;
  exclusion_ = exclusion;
  exclusion_savings_ = exclusion_savings;
  lbl_hts->setText(hts_code);
  lbl_value->setText(format_money(value));
  lbl_rate->setText(general_rate);
  if (exclusion) {
    lbl_exclusion->setText(
        QString("✅ Section 301 Exclusion ACTIVE — %1% Waived").arg(QString::number(exclusion_savings, 'f', 1)));
    lbl_exclusion->setStyleSheet(kExclusionActive);
  } else {
    lbl_exclusion->setText("❌ Section 301 Exclusion: Not Eligible");
    lbl_exclusion->setStyleSheet(kExclusionNone);
  }
  calculate();
}

void DutySimulatorPanel::calculate() {
  const QString origin = combo_origin->currentText();
  const DutyEstimate e = estimate_duty(origin, value_, general_rate_, special_rate_, exclusion_);
  rate_source_ = e.source;
  // For a preference source, the notice names the agreement by chopping the trailing " preference"
  // (11 characters), so "X preference" shows as "X".
  if (is_preference_source(e.source)) {
    QString agreement = e.source;
    agreement.chop(QString(" preference").size());
    lbl_preference->setText(QString("⚠ %1 preference applied assumes the goods qualify as originating. A formal "
                                    "origin determination/certification is required.")
                                .arg(agreement));
    lbl_preference->show();
  } else {
    lbl_preference->hide();
  }
  // With no rate, both figures read N/A and the rest is skipped.
  if (!e.rate) {
    lbl_total->setText("N/A");
    lbl_savings->setText("N/A");
    return;
  }
  // A non-positive value leaves the total and savings labels as they were.
  if (value_ <= 0) return;
  lbl_total->setText(format_money(e.total_duty));
  lbl_savings->setText(format_money(e.savings));
}

QString DutySimulatorPanel::report_html(const QString& generated_at) const {
  const QString origin = combo_origin->currentText();
  const QString exclusion = exclusion_ ? "✅ ACTIVE — 25% Waived" : "❌ Not Eligible";
  QString html;
  html +=
      "<html><head><style>"
      "body { font-family: Arial, sans-serif; color: #333; }"
      "h1 { color: #1565C0; border-bottom: 2px solid #1565C0; padding-bottom: 5px; }"
      "table { width: 100%; border-collapse: collapse; margin-top: 20px; }"
      "th, td { border: 1px solid #ddd; padding: 10px; text-align: left; }"
      "th { background-color: #f2f2f2; font-weight: bold; }"
      ".red { color: #d32f2f; font-weight: bold; }"
      ".green { color: #2e7d32; font-size: 18px; font-weight: bold; }"
      "</style></head><body>";
  // The rich-text engine draws borders on table cells only: the title's rule is its cell's bottom border.
  html +=
      "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" style=\"border-collapse: collapse;\"><tr>"
      "<td style=\"border-top: none; border-left: none; border-right: none; border-bottom: 2px solid #1565C0; "
      "padding-bottom: 5px;\"><h1 style=\"color: #1565C0;\">Customs Duty and Supply Chain Simulation Report</h1>"
      "</td></tr></table>";
  html += "<p><b>Date:</b> " + generated_at + "</p>";
  html += "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"10\"><tr><th>Field</th><th>Value</th></tr>";
  // Adds one two-column row; a non-empty cls sets a class on the value cell, so the red and green
  // styles above apply.
  auto row = [&](const QString& field, const QString& value, const QString& cls = QString()) {
    html += "<tr><td>" + field + "</td><td" + (cls.isEmpty() ? QString() : " class=\"" + cls + "\"") + ">" + value +
            "</td></tr>";
  };
  row("HTS Code", hts_code_);
  row("Invoice Value", format_money(value_));
  row("General Rate", general_rate_);
  row("Rate Source", rate_source_);
  row("Selected Origin", origin);
  row("Section 301 Exclusion", exclusion);
  // These two rows copy the labels' current text, so they show whatever the last calculate left
  // there, including N/A.
  row("Total Estimated Duty", lbl_total->text(), "red");
  row("Savings vs China", lbl_savings->text(), "green");
  html += "</table>";
  html += "<h2 style=\"margin-top: 30px;\">Strategic Sourcing Analysis</h2>";
  html += "<p>By sourcing an originating good from <b>" + origin +
          "</b> instead of China, potential duty savings per shipment could be:</p>";
  html += "<p class=\"green\">Total Saved: " + lbl_savings->text() + "</p>";
  html +=
      "<p style=\"font-size: 10px; color: #777;\">Estimate only. Requires a formal origin "
      "determination/certification. Unit-based and indeterminate rates are not included.</p>";
  html += "<hr style=\"margin-top: 40px;\"/>";
  html +=
      "<p style=\"font-size: 10px; color: #777;\">Generated by Quendral. Estimate only — not binding CBP legal "
      "advice.</p>";
  html += "</body></html>";
  return html;
}

// Prints a rich-text document onto Letter pages with 15 mm margins through QSaveFile. An existing
// file at path is replaced only once every page is drawn and commit succeeds, and an early return
// discards the temporary file.
bool print_document_to_pdf(QTextDocument& document, const QString& path, QString* error) {
  // Written to a temporary file that replaces `path` only once the whole report is printed.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    if (error) *error = file.errorString();
    return false;
  }
  QPdfWriter writer(&file);
  writer.setPageSize(QPageSize(QPageSize::Letter));
  writer.setPageMargins(QMarginsF(15, 15, 15, 15), QPageLayout::Millimeter);
  writer.setResolution(kWriterDpi);
  QPainter painter;
  if (!painter.begin(&writer)) {
    if (error) *error = "Cannot write " + path;
    return false;
  }
  // The document is laid out in its own pixels (kLayoutDpi per inch) and scaled onto the device,
  // so sizes given in px and pt keep their on-screen proportions on paper.
  const double scale = static_cast<double>(kWriterDpi) / kLayoutDpi;
  // The printable area is measured in device pixels and divided by the scale. Letter's 8.5 in
  // width less 30 mm of margins is about 7.32 in, which is about 2108 device pixels or about 703
  // layout pixels.
  const QRect page = writer.pageLayout().paintRectPixels(kWriterDpi);
  const QSizeF page_size(page.width() / scale, page.height() / scale);
  // Clearing the layout's paint device keeps the layout in the document's own pixels rather than
  // the writer's, and the scaling relies on that.
  document.documentLayout()->setPaintDevice(nullptr);
  document.setPageSize(page_size);
  // pageCount lays the document out against the page size just set, so it must come after
  // setPageSize.
  const int pages = document.pageCount();
  for (int i = 0; i < pages; ++i) {
    if (i > 0) writer.newPage();
    painter.save();
    painter.scale(scale, scale);
    // Page i shows the band that starts at i times the page height. The painter shifts up by that
    // amount and the clip rectangle selects the same band, so the second page draws layout y from
    // H to 2H.
    painter.translate(0, -i * page_size.height());
    document.drawContents(&painter, QRectF(0, i * page_size.height(), page_size.width(), page_size.height()));
    painter.restore();
  }
  painter.end();
  if (!file.commit()) {
    if (error) *error = file.errorString();
    return false;
  }
  return true;
}

bool DutySimulatorPanel::write_report_pdf(const QString& path, QString* error) const {
  QTextDocument doc;
  doc.setHtml(report_html(QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss")));
  return print_document_to_pdf(doc, path, error);
}

void DutySimulatorPanel::export_pdf() {
  // A non-positive value refuses the export before any file dialog opens.
  if (value_ <= 0) {
    QMessageBox::warning(this, "No Data", "No invoice data to export.");
    return;
  }
  const QString proposed = "Duty_Report_" + QDateTime::currentDateTime().toString("yyyyMMdd_HHmmss") + ".pdf";
  const QString path = QFileDialog::getSaveFileName(this, "Save Consulting Report", proposed, "PDF Files (*.pdf)");
  if (path.isEmpty()) return;
  QString error;
  if (write_report_pdf(path, &error))
    QMessageBox::information(this, "Success", "Report saved: " + QFileInfo(path).fileName());
  else
    QMessageBox::critical(this, "Error", error);
}
