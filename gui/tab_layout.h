// The widget tree of the invoice workbench: control bar, drop zone, document queue, item grid,
// document viewer beside the candidate radios and the duty simulator, and the summary panel.
#pragma once

#include <QButtonGroup>
#include <QGroupBox>
#include <QLabel>
#include <QList>
#include <QPushButton>
#include <QRadioButton>
#include <QSplitter>
#include <QTableWidget>
#include <QTextEdit>
#include <QWidget>

#include "duty_simulator.h"
#include "item_grid.h"
#include "pdf_viewer.h"

inline constexpr const char* DROP_ZONE_IDLE_STYLE =
    "background-color: #1e1e1e; color: #aaaaaa; padding: 15px; border: 2px dashed #555555;";
inline constexpr const char* DROP_ZONE_HOVER_STYLE =
    "background-color: #3f3f46; color: #ffffff; padding: 15px; border: 2px solid #007acc;";

class TabLayoutMixin : public QWidget {
  Q_OBJECT
 public:
  explicit TabLayoutMixin(QWidget* parent = nullptr);

  QPushButton* btn_add_files;
  QPushButton* btn_add_folder;
  QPushButton* btn_load_demo;
  QPushButton* btn_clear;
  QPushButton* btn_bulk_apply;
  QPushButton* btn_undo_confirm;
  QPushButton* btn_export_excel;
  QPushButton* btn_bulk_pdf;
  QPushButton* btn_report_error;
  QPushButton* btn_start_parse;
  QLabel* lbl_drop_zone;
  QTableWidget* result_table;
  ItemGridWidget* item_grid;
  QSplitter* main_splitter;
  QSplitter* top_sub_splitter;
  QGroupBox* left_group;
  QGroupBox* right_group;
  QGroupBox* bottom_group;
  ZoomableView* doc_viewer;
  QList<QRadioButton*> radios;
  QButtonGroup* radio_group;
  DutySimulatorPanel* duty_simulator;
  QTextEdit* txt_summary;
};
