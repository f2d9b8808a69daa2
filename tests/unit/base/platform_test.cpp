#include "base/platform.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <utility>

namespace quorvane::base::platform {
namespace {

// The socket and name-lookup errors that end up in log lines read the same
// on every system: the Windows build must give Linux's words, not its own.
TEST(ErrorText, SocketErrorsReadAsOnLinux) {
  namespace e = asio::error;
  const std::pair<std::error_code, const char*> cases[] = {
      {e::connection_refused, "Connection refused"},
      {e::connection_reset, "Connection reset by peer"},
      {e::connection_aborted, "Software caused connection abort"},
      {e::timed_out, "Connection timed out"},
      {e::host_unreachable, "No route to host"},
      {e::network_unreachable, "Network is unreachable"},
      {e::network_down, "Network is down"},
      {e::broken_pipe, "Broken pipe"},
      {e::not_connected, "Transport endpoint is not connected"},
      {e::shut_down, "Cannot send after transport endpoint shutdown"},
      {e::address_in_use, "Address already in use"},
      {e::access_denied, "Permission denied"},
      {e::bad_descriptor, "Bad file descriptor"},
      {e::operation_aborted, "Operation aborted."},
      {e::host_not_found, "Host not found (authoritative)"},
      {e::host_not_found_try_again, "Host not found (non-authoritative), try again later"},
      {e::service_not_found, "Service not found"},
      {e::eof, "End of file"},
  };
  for (const auto& [ec, want] : cases) {
    EXPECT_EQ(errorText(ec), want) << ec.value();
  }
}

}  // namespace
}  // namespace quorvane::base::platform
