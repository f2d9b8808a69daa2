// The client side of a SOCKS5 CONNECT (RFC 1928) with user name / password
// authentication (RFC 1929), as a pure state machine: it says what to write
// and how many bytes to read next, and takes the bytes read. The socket work
// is in proxy.cpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/url.hpp"

namespace quorvane::net {

class Socks5Handshake {
 public:
  // `proxyAddress` is the proxy URL's host and port as written; it names the
  // proxy in error texts. `user` is the proxy URL's user information.
  Socks5Handshake(std::string proxyAddress, std::optional<base::UserInfo> user,
                  std::string targetHost, std::string targetPort);

  struct Step {
    std::string send;           // bytes to write before reading; may be empty
    std::string_view sendWhat;  // names those bytes in a write error
    std::size_t need = 0;       // bytes to read next; 0 once the tunnel is open
    std::string_view readWhat;  // names those bytes in a read error
  };

  // The first step (the greeting), or the target port errors.
  base::Result<Step> start();
  // Takes exactly `need` bytes of the current step; gives the next step or the
  // proxy's refusal. A failed handshake stays failed.
  base::Result<Step> onReply(std::string_view bytes);

  // "proxy: failed to write <what> to SOCKS5 proxy at <addr>: <cause>".
  base::Error writeError(std::string_view what, std::string_view cause) const;
  // "proxy: failed to read <what> from SOCKS5 proxy at <addr>: <cause>".
  base::Error readError(std::string_view what, std::string_view cause) const;

 private:
  enum class State { initial, greeting, auth, connect, domainLength, address, port, done, failed };

  base::Result<Step> advance(std::string_view bytes);
  base::Result<Step> connectStep();
  base::Error failWith(std::string text);

  std::string proxyAddress_;
  std::optional<base::UserInfo> user_;
  std::string targetHost_;
  std::string targetPort_;
  unsigned port_ = 0;
  std::size_t need_ = 0;
  State state_ = State::initial;
};

// The message for a SOCKS5 reply code other than 0.
std::string_view socks5ReplyMessage(unsigned code);

}  // namespace quorvane::net
