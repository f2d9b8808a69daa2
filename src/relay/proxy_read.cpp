#include "relay/proxy_read.hpp"

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <tuple>

#include "net/net_stream.hpp"

namespace quorvane::relay {
namespace {

using asio::ip::tcp;
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

bool wouldBlock(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Peeks what the socket holds, up to buf's size, waiting for readability
// when it holds nothing new. Returns the bytes peeked; 0 with `ended` set
// when the connection ended, failed or timed out. `had`: the bytes a
// previous peek saw; a peek that sees no more waits for more.
//
// (A wait for readability completes on the next arrival of bytes, so a
// peek comes first: bytes that arrived before the wait are seen by it.)
asio::awaitable<std::size_t> peekMore(tcp::socket& sock, std::span<char> buf, std::size_t had,
                                      const bool& timedOut, ProxyRead::Status& ended) {
  for (;;) {
    std::error_code ec;
    std::size_t n =
        sock.receive(asio::buffer(buf.data(), buf.size()), tcp::socket::message_peek, ec);
    if (!ec && n == 0) {
      ended = ProxyRead::Status::closed;
      co_return 0;
    }
    if (ec && !wouldBlock(ec)) {
      ended = ProxyRead::Status::closed;
      co_return 0;
    }
    if (!ec && n > had) co_return n;
    // Nothing yet, or nothing new: wait for bytes.
    std::tie(ec) = co_await sock.async_wait(tcp::socket::wait_read, asTuple);
    if (timedOut) {
      ended = ProxyRead::Status::timedOut;
      co_return 0;
    }
    if (ec) {
      ended = ProxyRead::Status::closed;
      co_return 0;
    }
  }
}

ProxyRead fromParse(const ProxyHeaderParse& p) {
  ProxyRead r;
  r.status = p.status == ProxyHeaderParse::Status::done ? ProxyRead::Status::done
                                                        : ProxyRead::Status::invalid;
  r.header = p.header;
  r.reason = p.reason;
  return r;
}

// The header, peeked, then exactly its bytes read.
asio::awaitable<ProxyRead> readExactly(tcp::socket& sock, const bool& timedOut) {
  std::array<char, maxProxyHeaderBytes> buf;
  std::size_t had = 0;
  for (;;) {
    ProxyRead r;
    std::size_t n = co_await peekMore(sock, buf, had, timedOut, r.status);
    if (n == 0) co_return r;
    had = n;
    ProxyHeaderParse p = parseProxyHeader(std::string_view(buf.data(), n));
    if (p.status == ProxyHeaderParse::Status::needMore) continue;
    if (p.status == ProxyHeaderParse::Status::done) {
      // The peeked bytes are in the socket: the read takes them at once.
      std::size_t taken = 0;
      while (taken < p.header.length) {
        std::error_code ec;
        taken += sock.receive(asio::buffer(buf.data() + taken, p.header.length - taken), 0, ec);
        if (ec) co_return ProxyRead{};
      }
    }
    co_return fromParse(p);
  }
}

// The header read into *behind, as a head is read.
asio::awaitable<ProxyRead> readInto(tcp::socket& sock, const bool& timedOut, std::string& behind) {
  for (;;) {
    ProxyHeaderParse p = parseProxyHeader(behind);
    if (p.status == ProxyHeaderParse::Status::done) {
      behind.erase(0, p.header.length);
      co_return fromParse(p);
    }
    if (p.status == ProxyHeaderParse::Status::invalid) co_return fromParse(p);
    const std::size_t had = behind.size();
    behind.resize(had + net::NetStream::readBufferSize);
    auto room = asio::buffer(behind.data() + had, net::NetStream::readBufferSize);
    std::error_code ec;
    std::size_t n = sock.read_some(room, ec);
    if (wouldBlock(ec)) std::tie(ec, n) = co_await sock.async_read_some(room, asTuple);
    behind.resize(had + n);
    if (ec) {
      ProxyRead r;
      r.status = timedOut ? ProxyRead::Status::timedOut : ProxyRead::Status::closed;
      co_return r;
    }
  }
}

}  // namespace

asio::awaitable<ProxyRead> readProxyHeader(tcp::socket& sock, const bool& timedOut,
                                           std::string* behind) {
  if (behind != nullptr) co_return co_await readInto(sock, timedOut, *behind);
  co_return co_await readExactly(sock, timedOut);
}

asio::awaitable<ProxyPeek> peekForProxyHeader(tcp::socket& sock, const bool& timedOut) {
  std::array<char, 1> first;
  ProxyRead::Status ended = ProxyRead::Status::closed;
  std::size_t n = co_await peekMore(sock, first, 0, timedOut, ended);
  if (n == 0) co_return ProxyPeek::closed;
  // Every version starts with a fixed byte ('P' or CR), which no TLS record
  // starts with.
  const bool maybe = parseProxyHeader(std::string_view(first.data(), n)).status !=
                     ProxyHeaderParse::Status::invalid;
  co_return maybe ? ProxyPeek::header : ProxyPeek::other;
}

}  // namespace quorvane::relay
