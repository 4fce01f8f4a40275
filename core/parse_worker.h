// What the main window's parse queue needs of an extraction worker: a thread that reports one
// result map (filename, success, data or error, warning) and, optionally, a fair-use warning.
#pragma once

#include <QString>
#include <QThread>
#include <QVariantMap>

class ParseWorker : public QThread {
  Q_OBJECT
 public:
  using QThread::QThread;

 signals:
  void result_signal(const QVariantMap& result);
  void warning_signal(const QString& message);
};
