#include "base/platform.hpp"

#include <unistd.h>

#include <asio/error.hpp>
#include <cerrno>
#include <cstdlib>

namespace quorvane::base::platform {

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

void writeStderr(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void initConsole() {}

std::string errorText(const std::error_code& ec) { return ec.message(); }

bool isConnectionReset(const std::error_code& ec) {
  // Asio reports socket errors in a category of its own, which standard
  // conditions do not match.
  return ec == asio::error::connection_reset || ec == std::errc::connection_reset;
}

}  // namespace quorvane::base::platform
