/*
 * Builds the invoice workbench widget tree in one constructor and exposes every child through
 * public members for other code to wire up. A private ControlBar holds the document buttons in a
 * left row and the output buttons in a right row. It switches its outer box between one row and
 * two as the width changes, and reports matching size hints so the parent layout gives it the
 * right height. Below the bar sit the drop zone, the queue table, the item grid and a vertical
 * splitter. The splitter holds the viewer beside the candidate radios and duty simulator, above
 * the read-only summary.
 */
#include "tab_layout.h"

#include <QBoxLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// A null background leaves the button in the default style; any colour also sets white bold text
// and padding.
QPushButton* control_button(QWidget* parent, const QString& text, const char* background) {
  auto* b = new QPushButton(text, parent);
  if (background)
    b->setStyleSheet(
        QString("background-color: %1; color: white; font-weight: bold; padding: 5px 15px;").arg(background));
  return b;
}

// The control bar: the six document buttons, a stretch and the four output buttons on one row when
// the window is wide enough; otherwise the output buttons wrap onto a second row, right-aligned, so
// every button (above all "Start AI Parsing") stays visible without scrolling.
class ControlBar : public QWidget {
 public:
  // The stretch between the two rows pushes the output buttons to the right edge in one-row mode.
  // The Fixed vertical policy makes the bar's height follow its size hints rather than take spare
  // space.
  explicit ControlBar(QWidget* parent) : QWidget(parent) {
    outer_ = new QBoxLayout(QBoxLayout::LeftToRight, this);
    outer_->setContentsMargins(0, 0, 0, 0);
    left_ = new QHBoxLayout();
    right_ = new QHBoxLayout();
    outer_->addLayout(left_);
    outer_->addStretch();
    outer_->addLayout(right_);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }
  QHBoxLayout* left() const { return left_; }
  QHBoxLayout* right() const { return right_; }
  // The width is the wider row alone, so the bar may shrink down to the point where the rows
  // stack. The height follows the current direction: one row's height, or both heights plus 6 for
  // the gap. For example, two rows of 30 give 30 on one row and 66 on two.
  QSize minimumSizeHint() const override {
    const QSize l = left_->sizeHint(), r = right_->sizeHint();
    const bool one_row = outer_->direction() == QBoxLayout::LeftToRight;
    return {std::max(l.width(), r.width()), one_row ? std::max(l.height(), r.height()) : l.height() + r.height() + 6};
  }
  // The preferred width puts both rows side by side plus 12 for the stretch gap, the same margin
  // resizeEvent tests against.
  QSize sizeHint() const override {
    const QSize l = left_->sizeHint(), r = right_->sizeHint();
    return {l.width() + r.width() + 12, minimumSizeHint().height()};
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    // Example: rows of 700 and 560 need 1272. At 1300 wide they share one row; at 1200 the right
    // row drops below.
    const bool fits = event->size().width() >= left_->sizeHint().width() + right_->sizeHint().width() + 12;
    const auto direction = fits ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    // Acting only on a change avoids resetting the layout and requesting new geometry on every
    // resize.
    if (outer_->direction() != direction) {
      outer_->setDirection(direction);
      // Two-row mode right-aligns the output buttons; an empty alignment restores the default
      // placement on one row.
      outer_->setAlignment(right_, fits ? Qt::Alignment() : Qt::AlignRight);
      // The height hint depends on the direction, so the parent layout has to be told to query it
      // again.
      updateGeometry();
    }
    QWidget::resizeEvent(event);
  }

 private:
  QBoxLayout* outer_;
  QHBoxLayout* left_;
  QHBoxLayout* right_;
};

}  // namespace

TabLayoutMixin::TabLayoutMixin(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->setSpacing(10);

  auto* bar = new ControlBar(this);
  // The buttons are created as children of the bar that lays them out; their order in each row is
  // set by the loops below.
  QWidget* bar_host = bar;
  btn_add_files = control_button(bar_host, "📄 Add Document", nullptr);
  btn_add_folder = control_button(bar_host, "📁 Add Folder (Batch)", nullptr);
  btn_load_demo = control_button(bar_host, "✨ Load Demo Data", "#800080");
  btn_clear = control_button(bar_host, "🗑️ Clear List", nullptr);
  btn_bulk_apply = control_button(bar_host, "⚡ AI Auto-Confirm All", "#d87a00");
  btn_undo_confirm = control_button(bar_host, "↩️ Reset Confirmation", "#555555");
  btn_export_excel = control_button(bar_host, "📊 Export to CargoWise (CSV)", "#107c41");
  btn_bulk_pdf = control_button(bar_host, "📄 Consulting Report (PDF)", "#2E7D32");
  btn_report_error = control_button(bar_host, "⚠️ Report CargoWise Error", "#d32f2f");
  btn_start_parse = control_button(bar_host, "🚀 Start AI Parsing", "#2b5797");
  for (QPushButton* b : {btn_add_files, btn_add_folder, btn_load_demo, btn_clear, btn_bulk_apply, btn_undo_confirm})
    bar->left()->addWidget(b);
  for (QPushButton* b : {btn_export_excel, btn_bulk_pdf, btn_report_error, btn_start_parse})
    bar->right()->addWidget(b);
  layout->addWidget(bar);

  lbl_drop_zone = new QLabel("※ Drag and drop Invoices or Packing Lists (PDF, JPG, PNG, XLSX) here.", this);
  lbl_drop_zone->setAlignment(Qt::AlignCenter);
  lbl_drop_zone->setStyleSheet(DROP_ZONE_IDLE_STYLE);
  layout->addWidget(lbl_drop_zone);

  // Six columns: name, status, invoice number, vendor, total and PGA risk. Rows start empty, cells
  // are read-only and a click selects whole rows.
  result_table = new QTableWidget(0, 6, this);
  result_table->setHorizontalHeaderLabels({"File Name", "Status", "Invoice No", "Vendor", "Total Amount", "PGA Risk"});
  result_table->setSelectionBehavior(QAbstractItemView::SelectRows);
  result_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
  result_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Only the file-name column stretches; the other columns keep their default widths.
  result_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  result_table->setMinimumHeight(150);
  layout->addWidget(result_table);

  item_grid = new ItemGridWidget(this);
  item_grid->setMinimumHeight(90);
  layout->addWidget(item_grid);

  main_splitter = new QSplitter(Qt::Vertical, this);
  // The horizontal splitter is the first child of the vertical one: viewer and candidates on top,
  // summary below.
  top_sub_splitter = new QSplitter(Qt::Horizontal, main_splitter);

  left_group = new QGroupBox("📄 [Original Invoice Viewer — Scroll to Zoom]", top_sub_splitter);
  auto* left_layout = new QVBoxLayout(left_group);
  doc_viewer = new ZoomableView(left_group);
  left_layout->addWidget(doc_viewer);

  right_group = new QGroupBox("🤖 [AI Recommended HTS 10-Digit Candidates]", top_sub_splitter);
  auto* right_layout = new QVBoxLayout(right_group);
  radio_group = new QButtonGroup(this);
  // Three radios with ids 0–2 sit in an exclusive group; they start disabled, with placeholder
  // text, until candidates are filled in.
  radio_group->setExclusive(true);
  for (int i = 0; i < 3; ++i) {
    auto* radio = new QRadioButton(QString("%1. Waiting for data...").arg(i + 1), right_group);
    radio->setEnabled(false);
    radio_group->addButton(radio, i);
    radios << radio;
    right_layout->addWidget(radio);
  }
  right_layout->addStretch();
  duty_simulator = new DutySimulatorPanel(right_group);
  right_layout->addWidget(duty_simulator);
  top_sub_splitter->addWidget(left_group);
  top_sub_splitter->addWidget(right_group);
  // Initial sizes act as proportions of the available space: 600:400 horizontally and 400:200
  // vertically.
  top_sub_splitter->setSizes({600, 400});

  bottom_group = new QGroupBox("⚠️ [Selected HTS Info && Duty Summary]", main_splitter);  // "&&" shows one "&"
  auto* bottom_layout = new QVBoxLayout(bottom_group);
  txt_summary = new QTextEdit(bottom_group);
  txt_summary->setReadOnly(true);
  bottom_layout->addWidget(txt_summary);
  main_splitter->addWidget(top_sub_splitter);
  main_splitter->addWidget(bottom_group);
  main_splitter->setSizes({400, 200});
  // Stretch factor 1 gives the splitter all the spare height, so the widgets above stay at their
  // hinted sizes.
  layout->addWidget(main_splitter, 1);
}
