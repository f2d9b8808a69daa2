/*
 * Messages are stamped, ended with a newline and passed to the installed sink, or to standard
 * error when there is none. One mutex guards the sink, both when it is replaced and while it runs.
 */
#include "base/log.hpp"

#include <chrono>
#include <mutex>

#include "base/platform.hpp"

namespace quorvane::base {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
LogSink& sink() {
  static LogSink s;
  return s;
}

}  // namespace

std::string formatLogLine(std::string_view message) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm = platform::localTime(now);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void logLine(std::string_view message) {
  std::string line = formatLogLine(message);
  // Formatting is done before locking. The mutex is not recursive, so a sink must not call logLine
  // or setLogSink.
  std::lock_guard lock(sinkMutex());
  if (sink()) {
    sink()(line);
  } else {
    platform::writeStderr(line.data(), line.size());
  }
}

void setLogSink(LogSink s) {
  std::lock_guard lock(sinkMutex());
  sink() = std::move(s);
}

}  // namespace quorvane::base
