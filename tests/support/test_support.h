// Shared helpers for the test suite: a throw-away user profile, log capture, and a small
// HTTP server on 127.0.0.1 whose answers a test scripts.
#pragma once

#include <httplib.h>

#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log.h"

// Points LOCALAPPDATA, XDG_CONFIG_HOME, XDG_DATA_HOME and TARVEXA_RESOURCE_ROOT at a fresh
// temporary directory for the lifetime of the object, and restores them afterwards.
class TempProfile {
 public:
  TempProfile();
  ~TempProfile();
  std::string root() const;           // the temporary directory
  std::string data_dir() const;       // <root>/localappdata/Tarvexa
  std::string resource_root() const;  // <root>/resources (config/, data/ go here)
  // Writes <resource root>/config/settings.json.
  void write_settings(const std::string& json_text) const;

 private:
  QTemporaryDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Captures log lines while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;  // "[LEVEL] logger: message" (no time)
  bool contains(const std::string& fragment) const;

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

// An HTTP server on 127.0.0.1 with a free port, running on its own thread.
class TestHttpServer {
 public:
  TestHttpServer();
  ~TestHttpServer();
  httplib::Server& server() { return server_; }
  // Starts listening (call after registering handlers). Returns the base URL "http://127.0.0.1:PORT".
  std::string start();
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

std::string read_file_bytes(const std::string& path);
void write_file_bytes(const std::string& path, const std::string& bytes);
// Path under the shared public data folder, or "" when that folder is absent on this machine.
std::string shared_data_path(const std::string& relative);
