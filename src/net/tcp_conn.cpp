/*
 * Reads and writes a TCP socket, trying the system call at once where that is likely to pay and
 * waiting in the event loop otherwise. read(), readNow() and waitReadable() share `announced_`,
 * the hint that bytes are probably there; without it readNow() asks the thread's ReadGuess.
 * stopReading() sets a lasting flag that the reading methods check first, while writing goes on
 * independently of it.
 */
#include "net/tcp_conn.hpp"

#include <utility>

#include <asio/redirect_error.hpp>
#include <asio/socket_base.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/platform.hpp"
#include "base/socket.hpp"

namespace quorvane::net {
namespace {

// Errors land in `ec` instead of being thrown, so `ec` must live until the awaited operation ends.
auto redirect(asio::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

}  // namespace

TcpConn::TcpConn(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  // Made non-blocking once: readNow reads without waiting, and Asio's own
  // operations work the same on a non-blocking socket.
  asio::error_code ec;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
}

std::string TcpConn::name() const {
  asio::error_code ignored;
  // On a closed or disconnected socket these calls yield empty endpoints instead of throwing, so
  // an error text can still be built.
  auto local = socket_.local_endpoint(ignored);
  auto remote = socket_.remote_endpoint(ignored);
  return fmt::format("tcp {}:{}->{}:{}", local.address().to_string(), local.port(), remote.address().to_string(),
                     remote.port());
}

base::Error TcpConn::failure(std::string_view op, const std::error_code& ec) const {
  std::string text = fmt::format("{} {}: {}", op, name(), base::platform::errorText(ec));
  // A reset keeps its own kind of error, so callers can tell it from other failures without
  // reading the text.
  if (base::platform::isConnectionReset(ec)) return base::Error::connectionReset(std::move(text));
  return base::Error(std::move(text));
}

asio::awaitable<base::Result<std::size_t>> TcpConn::read(std::span<char> buf) {
  if (stopped_) co_return base::fail(fmt::format("read {}: reading stopped", name()));
  asio::error_code ec;
  std::size_t n = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), redirect(ec));
  // A full buffer suggests that more is waiting in the kernel; a shorter read suggests it was
  // drained.
  announced_ = !ec && n == buf.size();
  if (ec == asio::error::eof) co_return base::fail(base::Error::eof());
  if (ec) co_return base::fail(failure("read", ec));
  co_return n;
}

ReadGuess& TcpConn::readGuess() {
  // One per thread, so it needs no lock.
  thread_local ReadGuess guess;
  return guess;
}

// An empty optional means "wait, then read", not an error: reading is stopped, the guess advises
// against it, or nothing has arrived.
std::optional<base::Result<std::size_t>> TcpConn::readNow(std::span<char> buf) {
  if (stopped_ || !socket_.non_blocking()) return std::nullopt;
  // The hint is used up by this attempt and set again only if the buffer is filled.
  const bool announced = std::exchange(announced_, false);
  if (!announced && !readGuess().worthTrying()) return std::nullopt;
  asio::error_code ec;
  std::size_t n = socket_.read_some(asio::buffer(buf.data(), buf.size()), ec);
  const bool nothing = ec == asio::error::would_block || ec == asio::error::try_again;
  // Only unprompted reads are counted; announced ones would distort the guess.
  if (!announced) readGuess().record(!nothing);
  if (nothing) return std::nullopt;
  announced_ = !ec && n == buf.size();
  if (ec == asio::error::eof) return base::fail(base::Error::eof());
  if (ec) return base::fail(failure("read", ec));
  return n;
}

asio::awaitable<base::Result<std::size_t>> TcpConn::write(std::span<const char> data) {
  // An answer to what is written here is seldom there at once.
  announced_ = false;
  asio::error_code ec;
  std::size_t done = 0;
  // What the socket takes at once spares a round through the event loop;
  // only the rest, if any, waits for the socket.
  if (socket_.non_blocking()) {
    while (!ec && done < data.size()) {
      done += socket_.write_some(asio::buffer(data.data() + done, data.size() - done), ec);
    }
    // A full send buffer is no failure. Clearing the code lets the rest, from `done` on, go to the
    // waiting write below.
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec.clear();
  }
  if (!ec && done < data.size()) {
    done += co_await asio::async_write(socket_, asio::buffer(data.data() + done, data.size() - done), redirect(ec));
  }
  if (ec) co_return base::fail(failure("write", ec));
  co_return done;
}

asio::awaitable<base::Status> TcpConn::close() {
  base::closeSocket(socket_);
  co_return base::Status{};
}

asio::awaitable<void> TcpConn::waitReadable() {
  if (stopped_) co_return;
  asio::error_code ec;
  co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, redirect(ec));
  // Set even if the wait failed, so that the next readNow() makes the call and brings out the
  // error.
  announced_ = true;
}

void TcpConn::stopReading() {
  // The flag goes up before the cancel, so whatever the cancelled operation resumes finds reading
  // already stopped.
  stopped_ = true;
  asio::error_code ec;
  socket_.cancel(ec);
}

void TcpConn::shutdownSend() {
  asio::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

void TcpConn::reset() {
  asio::error_code ec;
  // Lingering for zero seconds makes the close drop unsent data and send RST, so it must be set
  // before closing.
  socket_.set_option(asio::socket_base::linger(true, 0), ec);
  base::closeSocket(socket_);
}

}  // namespace quorvane::net
