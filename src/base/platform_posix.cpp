#include "base/platform.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace quorvane::base::platform {

std::tm localTime(std::time_t t) {
  std::tm tm{};
  // localtime_r fills the caller's struct, where localtime would share one static buffer between
  // threads.
  localtime_r(&t, &tm);
  return tm;
}

void writeStderr(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, size);
    if (n < 0) {
      // A signal can interrupt the write before any byte is out, so it is tried again; any other
      // error drops the rest of the text.
      if (errno == EINTR) continue;
      return;
    }
    // write may take only part of the data, so the loop goes on from the first unwritten byte.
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

std::optional<FileLimit> raiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return std::nullopt;
  // Both start at the soft limit, so after differs from before only if setrlimit succeeds.
  FileLimit out{static_cast<std::uint64_t>(rl.rlim_cur), static_cast<std::uint64_t>(rl.rlim_cur)};
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) out.after = static_cast<std::uint64_t>(raised.rlim_cur);
  }
  return out;
}

std::optional<std::uint64_t> residentBytes() {
#ifdef __linux__
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return std::nullopt;
  unsigned long long size = 0, resident = 0;
  const int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (got != 2) return std::nullopt;
  // The second field counts pages: 2500 pages of 4096 bytes give 10240000.
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
#else
  return std::nullopt;
#endif
}

std::optional<std::uint64_t> openDescriptors() {
#ifdef __linux__
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return std::nullopt;
  std::uint64_t n = 0;
  while (dirent* e = readdir(d)) {
    // Skips the "." and ".." entries; descriptors are listed by number.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory's own descriptor
#else
  return std::nullopt;
#endif
}

std::intptr_t acceptNonBlocking(std::intptr_t fd, void* addr, std::size_t* addrLen,
                                std::error_code& ec) {
  ec.clear();
#if defined(__linux__)
  for (;;) {
    socklen_t len = static_cast<socklen_t>(*addrLen);
    const int s = ::accept4(static_cast<int>(fd), static_cast<sockaddr*>(addr), &len,
                            SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s >= 0) {
      *addrLen = len;
      return s;
    }
    if (errno == EINTR) continue;
    // A connection reset before it was taken is not the listener's failure.
    if (errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ec = asio::error::would_block;
    } else {
      ec = std::error_code(errno, asio::error::get_system_category());
    }
    return -1;
  }
#else
  (void)fd;
  (void)addr;
  (void)addrLen;
  ec = asio::error::operation_not_supported;
  return -1;
#endif
}

}  // namespace quorvane::base::platform
