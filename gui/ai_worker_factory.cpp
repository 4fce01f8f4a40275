/*
 * Supplies the factory that makes a new AIWorker for each file and database.
 */
#include "ai_worker_factory.h"

#include "ai_worker.h"

MainWindow::WorkerFactory default_worker_factory() {
  return [](const QString& path, DatabaseManager* db) -> ParseWorker* { return new AIWorker(path, db); };
}
