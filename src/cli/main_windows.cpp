// Process entry on Windows. The arguments are taken in UTF-16 (wmain, linked
// with -municode) and converted to UTF-8: the narrow argv would hold them in
// the ANSI code page, which loses every character outside it.
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "base/platform.hpp"
#include "cli/run.hpp"

namespace {

std::string toUtf8(const wchar_t* arg) {
  int len = static_cast<int>(std::wcslen(arg));
  if (len == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, arg, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, arg, len, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

extern "C" int wmain(int argc, wchar_t** argv) {
  quorvane::base::platform::initConsole();
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(toUtf8(argv[i]));
  return quorvane::cli::run(args);
}
