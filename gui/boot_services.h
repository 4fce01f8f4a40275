// Start-up services run on the main window once it holds its database manager.
#pragma once

#include <QString>

class MainWindow;

namespace boot_services {

// Hands the installation identifier to the workbench, then (once the event loop runs) refreshes the
// Audit Defense tab and starts the index download and the exclusion refresh.
void initialize_system_boot(MainWindow& host);
void start_index_download(MainWindow& host);
void on_index_ready(MainWindow& host, const QString& status);

}  // namespace boot_services
