/*
 * Implements the shared test helpers. TempProfile saves four environment variables, points them
 * into a fresh temporary directory and restores them when it is destroyed. LogCapture installs a
 * logging sink that records lines under a mutex until it is destroyed. TestHttpServer binds a
 * loopback server to a free port and runs it on its own thread. The file helpers read and write
 * whole files in binary mode, and shared_data_path maps a relative path into the compiled-in
 * shared data folder.
 */
#include "test_support.h"

#include <QDir>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {
// The variables TempProfile overrides. The constructor records each one's prior value in this
// order so that the destructor undoes exactly these.
const char* kVars[] = {"LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "TARVEXA_RESOURCE_ROOT"};
}

TempProfile::TempProfile() {
  for (const char* v : kVars) {
    const char* cur = std::getenv(v);
    // An unset variable is stored as nullopt, so the destructor unsets it again instead of setting
    // it to an empty string.
    saved_.emplace_back(v, cur ? std::optional<std::string>(cur) : std::nullopt);
  }
  std::string r = root();
  QDir().mkpath(QString::fromStdString(r + "/localappdata"));
  QDir().mkpath(QString::fromStdString(r + "/config-home"));
  QDir().mkpath(QString::fromStdString(r + "/resources/config"));
  QDir().mkpath(QString::fromStdString(r + "/resources/data"));
  setenv("LOCALAPPDATA", (r + "/localappdata").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (r + "/config-home").c_str(), 1);
  // The data-home directory is pointed at but not created here, unlike the other three.
  setenv("XDG_DATA_HOME", (r + "/data-home").c_str(), 1);
  setenv("TARVEXA_RESOURCE_ROOT", (r + "/resources").c_str(), 1);
}

TempProfile::~TempProfile() {
  for (auto& [name, value] : saved_) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
}

std::string TempProfile::root() const { return dir_.path().toStdString(); }
std::string TempProfile::data_dir() const { return root() + "/localappdata/Tarvexa"; }
std::string TempProfile::resource_root() const { return root() + "/resources"; }
void TempProfile::write_settings(const std::string& json_text) const {
  write_file_bytes(resource_root() + "/config/settings.json", json_text);
}

LogCapture::LogCapture() {
  // The sink may run on any thread that logs, so it takes the lock. Lines of 20 characters or
  // fewer are kept whole instead of being cut to nothing.
  logging::set_sink([this](logging::Level, const std::string&, const std::string&, const std::string& line) {
    std::lock_guard<std::mutex> lock(m_);
    // Drop the time stamp ("YYYY-MM-DD HH:MM:SS ").
    lines_.push_back(line.size() > 20 ? line.substr(20) : line);
  });
}
// Clearing the sink first stops later log calls from writing into this object once it is gone.
LogCapture::~LogCapture() { logging::set_sink(nullptr); }
std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(m_);
  // Returns a copy, so callers can iterate without holding the lock.
  return lines_;
}
bool LogCapture::contains(const std::string& fragment) const {
  std::lock_guard<std::mutex> lock(m_);
  for (const auto& l : lines_)
    if (l.find(fragment) != std::string::npos) return true;
  return false;
}

TestHttpServer::TestHttpServer() {
  server_.set_tcp_nodelay(true);
  // Clients keep one connection per thread; a single request per connection lets stop() return at once.
  server_.set_keep_alive_max_count(1);
}
std::string TestHttpServer::start() {
  // Binding to any port lets the system choose a free one, which base_url() and port() then
  // report.
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Polls until the listener thread accepts connections, so a request sent right after start()
  // returns finds the server up.
  while (!server_.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return base_url();
}
TestHttpServer::~TestHttpServer() {
  // stop() makes listen_after_bind return on the server thread, and the join then waits for that
  // thread to end.
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string read_file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file_bytes(const std::string& path, const std::string& bytes) {
  // Missing parent directories are created first, and any existing content is truncated.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string shared_data_path(const std::string& relative) {
  std::string p = std::string(TARVEXA_SHARED_DATA) + "/" + relative;
  // An empty result means the file is absent. SharedCatalogTest treats that as its signal to skip.
  return std::filesystem::exists(p) ? p : std::string();
}
