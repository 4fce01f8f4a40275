#include "ai_worker_factory.h"

#include <QFileInfo>

namespace {

// Reports that no extraction engine is part of this build, so the row shows it failed.
class UnavailableWorker : public ParseWorker {
 public:
  UnavailableWorker(const QString& path) : path_(path) {}
  void run() override {
    emit result_signal({{"filename", QFileInfo(path_).fileName()},
                        {"success", false},
                        {"error", "The extraction engine is not available in this build."}});
  }

 private:
  QString path_;
};

}  // namespace

MainWindow::WorkerFactory default_worker_factory() {
  return [](const QString& path, DatabaseManager*) -> ParseWorker* { return new UnavailableWorker(path); };
}
