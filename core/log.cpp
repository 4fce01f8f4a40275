/*
 * Writes formatted log lines to standard error, or to a sink installed with set_sink, and drops
 * anything below INFO. The mutex and the sink are function-local statics, so they exist on first
 * use even from static initializers. One mutex serialises both replacing the sink and each write.
 */
#include "log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace logging {
namespace {

std::mutex& mutex() {
  static std::mutex m;
  return m;
}

Sink& sink() {
  static Sink s;
  return s;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warning:
      return "WARNING";
    case Level::Error:
      return "ERROR";
  }
  // Reached only for a value outside the four enumerators, such as an integer cast to Level.
  return "INFO";
}

constexpr Level kThreshold = Level::Info;

}  // namespace

void setup() {
  // Standard error is unbuffered by default; make sure stdio does not add line buffering on top.
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

std::string format_line(Level level, std::string_view logger, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills a caller-owned tm, so concurrent writers do not share one.
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line;
  // The 48 covers the 19-character stamp, the longest level name and the separators.
  line.reserve(48 + logger.size() + message.size());
  line += stamp;
  line += " [";
  line += level_name(level);
  line += "] ";
  line += logger;
  line += ": ";
  line += message;
  return line;
}

void write(Level level, std::string_view logger, std::string_view message) {
  // Levels compare by their numeric values, so Debug (10) is dropped against Info (20).
  if (static_cast<int>(level) < static_cast<int>(kThreshold)) return;
  // Formatting runs before the lock is taken, so only delivering the line is serialised.
  std::string line = format_line(level, logger, message);
  std::lock_guard<std::mutex> lock(mutex());
  if (sink()) {
    sink()(level, std::string(logger), std::string(message), line);
    return;
  }
  // Only the standard-error path appends a newline; the sink gets the line without one.
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void set_sink(Sink s) {
  std::lock_guard<std::mutex> lock(mutex());
  sink() = std::move(s);
}

}  // namespace logging
