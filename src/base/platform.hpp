// The few things that differ between operating systems. Everything else in
// the program is portable C++, Asio and OpenSSL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>

namespace quorvane::base::platform {

// Local broken-down time of t.
std::tm localTime(std::time_t t);

// Writes all of data to standard error (one system call where the system allows).
void writeStderr(const char* data, std::size_t size);

// The value of an environment variable, or nothing when it is unset.
std::optional<std::string> getEnv(const char* name);

// Console set-up at program start (binary standard error, UTF-8 output).
void initConsole();

// The message for a failed system operation. Socket and name-lookup errors
// read the same on every system (in the C library's words on Linux, as
// "Connection refused"), so log lines do not depend on where the program runs.
std::string errorText(const std::error_code& ec);

// Whether a failed socket operation means the peer reset the connection (the
// errors whose text is "Connection reset by peer").
bool isConnectionReset(const std::error_code& ec);

// The process's limit on open descriptors, before and after raising its soft
// value to the hard one (POSIX RLIMIT_NOFILE); nothing where the system has
// no such limit or it could not be read.
struct FileLimit {
  std::uint64_t before = 0;
  std::uint64_t after = 0;
};
std::optional<FileLimit> raiseFileLimit();

// Resident memory of this process in bytes, and its open descriptors, where
// the system tells (Linux: /proc/self/statm and /proc/self/fd).
std::optional<std::uint64_t> residentBytes();
std::optional<std::uint64_t> openDescriptors();

// Takes the next connection waiting on the listening socket fd, already
// non-blocking (Linux: accept4 with SOCK_NONBLOCK), with the client's address
// in addr (up to *addrLen bytes; *addrLen is set to its length). -1 with ec
// would_block when none is waiting, -1 with another ec on a failure; where
// the system has no such call, -1 with operation_not_supported.
std::intptr_t acceptNonBlocking(std::intptr_t fd, void* addr, std::size_t* addrLen,
                                std::error_code& ec);

}  // namespace quorvane::base::platform
