// What Asio keeps about a socket beside its descriptor: the flags of its
// implementation, set here where the program knows more than Asio can.
#pragma once

#include <asio/ip/tcp.hpp>

namespace quorvane::net {

// The socket's implementation (descriptor, state flags, reactor
// registration), which Asio keeps protected: reached through a pointer to
// the member, formed in a derived class (the legal way in).
struct SocketImplAccess : asio::ip::tcp::socket {
  static auto& of(asio::ip::tcp::socket& s) {
    return (s.*(&SocketImplAccess::impl_)).get_implementation();
  }
};

// For a socket whose descriptor was made non-blocking by this program
// (accept4 or socket with SOCK_NONBLOCK) and just assigned: Asio is told it
// is non-blocking (so neither its operations nor non_blocking() need an
// ioctl) and that no duplicate of the descriptor exists (so closing it needs
// no EPOLL_CTL_DEL: the kernel drops a closed descriptor from epoll by
// itself). Nothing where Asio keeps other state.
void adoptNonBlocking(asio::ip::tcp::socket& s);

}  // namespace quorvane::net
