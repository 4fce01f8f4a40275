// Process-wide logging: "YYYY-MM-DD HH:MM:SS [LEVEL] logger: message" on standard error,
// threshold INFO. Tests may install a sink to capture lines.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace logging {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40 };

// Applies the process-wide configuration (threshold INFO, standard error). Idempotent.
void setup();

// Writes one line when `level` reaches the threshold.
void write(Level level, std::string_view logger, std::string_view message);

// Formats one line exactly as it is written (without the trailing newline).
std::string format_line(Level level, std::string_view logger, std::string_view message);

// Replaces the destination (nullptr restores standard error). The sink receives whole lines
// without newline. Used by tests.
using Sink = std::function<void(Level, const std::string& logger, const std::string& message, const std::string& line)>;
void set_sink(Sink sink);

}  // namespace logging

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  void debug(std::string_view m) const { logging::write(logging::Level::Debug, name_, m); }
  void info(std::string_view m) const { logging::write(logging::Level::Info, name_, m); }
  void warning(std::string_view m) const { logging::write(logging::Level::Warning, name_, m); }
  void error(std::string_view m) const { logging::write(logging::Level::Error, name_, m); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};
