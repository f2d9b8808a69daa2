// Helpers for the request reader and writer tests: the in-memory stream of
// tests/support as a scripted stream and a sink, running a coroutine to
// completion, and cutting a message apart.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "mem_stream.hpp"

namespace quorvane::httpwire::test {

// A scripted stream: its bytes come in the given pieces (a read returns
// bytes of at most one piece), then `end`; what is written to it is kept.
using ScriptConn = quorvane::test::MemStream;

// Runs aw on a fresh io_context and returns its result.
template <class T>
T runAwaitable(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  return std::move(*out);
}

// The ways one message is cut into pieces: whole, in two at every offset,
// and byte by byte.
inline std::vector<std::vector<std::string>> cuts(const std::string& msg) {
  std::vector<std::vector<std::string>> out;
  out.push_back({msg});
  for (std::size_t i = 1; i < msg.size(); ++i) out.push_back({msg.substr(0, i), msg.substr(i)});
  std::vector<std::string> bytes;
  for (char c : msg) bytes.emplace_back(1, c);
  out.push_back(bytes);
  return out;
}

inline std::string describe(const std::vector<std::string>& pieces) {
  std::string out = std::to_string(pieces.size()) + " piece(s):";
  for (std::size_t i = 0; i < pieces.size() && i < 3; ++i) out += " [" + std::to_string(pieces[i].size()) + "]";
  return out;
}

}  // namespace quorvane::httpwire::test
