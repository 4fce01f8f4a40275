// Answers the modal dialogs that a widget under test opens: message boxes get the scripted button
// (and are recorded), file dialogs get the scripted path.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>
#include <vector>

struct SeenBox {
  QString title;
  QString text;
  QMessageBox::Icon icon;
  QWidget* parent;
};

class DialogAnswerer : public QObject {
 public:
  explicit DialogAnswerer(QMessageBox::StandardButton answer = QMessageBox::Yes) : answer_(answer) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start();
  }
  void set_answer(QMessageBox::StandardButton answer) { answer_ = answer; }
  // The path a file dialog gets; empty cancels it.
  void set_file(const QString& path) { file_ = path; }
  void set_directory(const QString& path) { directory_ = path; }

  std::vector<SeenBox> boxes;
  int file_dialogs = 0;

  QStringList titles() const {
    QStringList t;
    for (const auto& b : boxes)
      t << b.title;
    return t;
  }

 private:
  void poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal) return;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      boxes.push_back({box->windowTitle(), box->text(), box->icon(), box->parentWidget()});
      QAbstractButton* b = box->button(answer_);
      if (!b) b = box->button(QMessageBox::Ok);
      if (!b && !box->buttons().isEmpty()) b = box->buttons().first();
      if (b) b->click();
    } else if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
      ++file_dialogs;
      const QString chosen = dialog->fileMode() == QFileDialog::Directory ? directory_ : file_;
      if (chosen.isEmpty()) {
        dialog->reject();
      } else if (dialog->fileMode() == QFileDialog::Directory) {
        // The chosen folder becomes the dialog's directory with nothing typed: that is what it returns.
        dialog->setDirectory(chosen);
        QMetaObject::invokeMethod(dialog, "accept");
      } else {
        // Typed into the name field, as a user would: an absolute path is taken as it stands.
        if (auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit"))
          edit->setText(chosen);
        else
          dialog->selectFile(chosen);
        QMetaObject::invokeMethod(dialog, "accept");
      }
    }
  }
  QTimer timer_;
  QMessageBox::StandardButton answer_;
  QString file_;
  QString directory_;
};
