// The extraction worker the parse queue starts for each file.
#pragma once

#include "main_window.h"

MainWindow::WorkerFactory default_worker_factory();
