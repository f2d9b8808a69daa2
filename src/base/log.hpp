// The process log: one line per message on standard error, prefixed with the
// local date and time ("2006/01/02 15:04:05 "), no level word, a line break
// added when the message lacks one. Each line leaves in one write, so lines of
// concurrent tasks never mix. Safe to call from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quorvane::base {

void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// The line as it is written: timestamp, blank, message, newline.
std::string formatLogLine(std::string_view message);

// Tests redirect the log: the sink receives each whole line (timestamp and
// newline included). An empty function restores standard error.
using LogSink = std::function<void(std::string_view line)>;
void setLogSink(LogSink sink);

}  // namespace quorvane::base
