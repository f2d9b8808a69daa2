#include "base/platform.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>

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

}  // namespace quorvane::base::platform
