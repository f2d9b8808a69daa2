#include "base/platform.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <asio/error.hpp>

#include <cstdio>
#include <string>
#include <utility>

namespace quorvane::base::platform {
namespace {

std::wstring widen(const char* data, std::size_t size) {
  if (size == 0) return {};
  int len = static_cast<int>(size);
  int n = MultiByteToWideChar(CP_UTF8, 0, data, len, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, data, len, out.data(), n);
  return out;
}

std::string narrow(const wchar_t* data, std::size_t size) {
  if (size == 0) return {};
  int len = static_cast<int>(size);
  int n = WideCharToMultiByte(CP_UTF8, 0, data, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, data, len, out.data(), n, nullptr, nullptr);
  return out;
}

// A console shows UTF-16 text whatever its code page; pipes and files get the
// UTF-8 bytes unchanged.
bool writeConsole(HANDLE h, const char* data, std::size_t size) {
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode) == 0) return false;
  std::wstring text = widen(data, size);
  const wchar_t* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    DWORD written = 0;
    if (WriteConsoleW(h, p, static_cast<DWORD>(left), &written, nullptr) == 0 || written == 0) break;
    p += written;
    left -= written;
  }
  return true;
}

// Socket and name-lookup errors worded as on Linux (the GNU C library's texts
// and Asio's name-lookup texts). Windows' own messages ("No connection could
// be made because the target machine actively refused it.") would make the
// same failure read differently.
const char* knownErrorText(const std::error_code& ec) {
  namespace e = asio::error;
  static const std::pair<std::error_code, const char*> texts[] = {
      {e::access_denied, "Permission denied"},
      {e::address_family_not_supported, "Address family not supported by protocol"},
      {e::address_in_use, "Address already in use"},
      {e::already_connected, "Transport endpoint is already connected"},
      {e::already_started, "Operation already in progress"},
      {e::broken_pipe, "Broken pipe"},
      {e::connection_aborted, "Software caused connection abort"},
      {e::connection_refused, "Connection refused"},
      {e::connection_reset, "Connection reset by peer"},
      {e::bad_descriptor, "Bad file descriptor"},
      {e::fault, "Bad address"},
      {e::host_unreachable, "No route to host"},
      {e::in_progress, "Operation now in progress"},
      {e::interrupted, "Interrupted system call"},
      {e::invalid_argument, "Invalid argument"},
      {e::message_size, "Message too long"},
      {e::network_down, "Network is down"},
      {e::network_reset, "Network dropped connection on reset"},
      {e::network_unreachable, "Network is unreachable"},
      {e::no_descriptors, "Too many open files"},
      {e::no_buffer_space, "No buffer space available"},
      {e::no_protocol_option, "Protocol not available"},
      {e::not_connected, "Transport endpoint is not connected"},
      {e::not_socket, "Socket operation on non-socket"},
      {e::operation_aborted, "Operation aborted."},
      {e::operation_not_supported, "Operation not supported"},
      {e::shut_down, "Cannot send after transport endpoint shutdown"},
      {e::timed_out, "Connection timed out"},
      {e::would_block, "Resource temporarily unavailable"},
      {e::host_not_found, "Host not found (authoritative)"},
      {e::host_not_found_try_again, "Host not found (non-authoritative), try again later"},
      {e::no_data, "The query is valid, but it does not have associated data"},
      {e::no_recovery, "A non-recoverable error occurred during database lookup"},
      {e::service_not_found, "Service not found"},
      {e::socket_type_not_supported, "Socket type not supported"},
      // Windows' own codes for the same failures, as overlapped operations
      // may report them.
      {{ERROR_CONNECTION_REFUSED, asio::system_category()}, "Connection refused"},
      {{ERROR_PORT_UNREACHABLE, asio::system_category()}, "Connection refused"},
      {{ERROR_NETNAME_DELETED, asio::system_category()}, "Connection reset by peer"},
      {{ERROR_CONNECTION_ABORTED, asio::system_category()}, "Software caused connection abort"},
      {{ERROR_NETWORK_UNREACHABLE, asio::system_category()}, "Network is unreachable"},
      {{ERROR_HOST_UNREACHABLE, asio::system_category()}, "No route to host"},
      {{ERROR_SEM_TIMEOUT, asio::system_category()}, "Connection timed out"},
  };
  for (const auto& t : texts) {
    if (t.first == ec) return t.second;
  }
  return nullptr;
}

}  // namespace

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

void writeStderr(const char* data, std::size_t size) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  if (writeConsole(h, data, size)) return;
  while (size > 0) {
    DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (WriteFile(h, data, chunk, &written, nullptr) == 0 || written == 0) return;
    data += written;
    size -= written;
  }
}

std::optional<std::string> getEnv(const char* name) {
  std::string nameUtf8(name);
  std::wstring wname = widen(nameUtf8.data(), nameUtf8.size());
  if (wname.empty()) return std::nullopt;
  std::wstring value(256, L'\0');
  for (int tries = 0; tries < 4; ++tries) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) return narrow(value.data(), n);
    value.resize(n);  // n counts the terminating null when the buffer was short
  }
  return std::nullopt;
}

void initConsole() {
  SetConsoleOutputCP(CP_UTF8);
  // No "\n" to "\r\n" translation on standard error: log lines are written
  // as the same bytes on every system.
  _setmode(_fileno(stderr), _O_BINARY);
}

bool isConnectionReset(const std::error_code& ec) {
  return ec == asio::error::connection_reset ||
         ec == std::error_code(ERROR_NETNAME_DELETED, asio::system_category());
}

std::string errorText(const std::error_code& ec) {
  if (const char* t = knownErrorText(ec)) return t;
  // Other messages of the system, without the closing full stop and line
  // break that Windows puts at their end.
  std::string m = ec.message();
  while (!m.empty() && (m.back() == '.' || m.back() == '\r' || m.back() == '\n' || m.back() == ' ')) {
    m.pop_back();
  }
  return m;
}

// Windows has no per-process descriptor limit to raise, and the relay,
// which reads these figures, is not built for it.
std::optional<FileLimit> raiseFileLimit() { return std::nullopt; }
std::optional<std::uint64_t> residentBytes() { return std::nullopt; }
std::optional<std::uint64_t> openDescriptors() { return std::nullopt; }

std::intptr_t acceptNonBlocking(std::intptr_t, void*, std::size_t*, std::error_code& ec) {
  ec = asio::error::operation_not_supported;
  return -1;
}

}  // namespace quorvane::base::platform
