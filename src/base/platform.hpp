// The few things that differ between operating systems. Everything else in
// the program is portable C++, Asio and OpenSSL.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>

namespace quorvane::base::platform {

// Local broken-down time of t.
std::tm localTime(std::time_t t);

// Writes all of data to standard error (one system call where the system allows).
void writeStderr(const char* data, std::size_t size);

// The value of an environment variable, or nothing when it is unset.
std::optional<std::string> getEnv(const char* name);

// Console set-up at program start (binary standard error, UTF-8 output).
void initConsole();

}  // namespace quorvane::base::platform
