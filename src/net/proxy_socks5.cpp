/*
 * Drives the client side of a SOCKS5 CONNECT without touching a socket. start() checks the target
 * port and yields the greeting; after that the caller writes `send`, reads exactly `need` bytes
 * and hands them to onReply(), until a step comes back with `need` 0. The path is greeting,
 * optional password exchange, connect request, then the reply's address and port, read piece by
 * piece because the address length varies. Errors raised along the way go through failWith(),
 * which ends the handshake for good.
 */
#include "net/proxy_socks5.hpp"

#include <array>
#include <cstdint>
#include <limits>

#include "net/proxy_select.hpp"

namespace quorvane::net {
namespace {

constexpr char socksVersion = 5;
constexpr unsigned char methodNone = 0;
constexpr unsigned char methodPassword = 2;
// Sent by the proxy when it accepts none of the offered methods.
constexpr unsigned char methodNoneAcceptable = 0xff;
constexpr char commandConnect = 1;
constexpr unsigned char addrIpv4 = 1;
constexpr unsigned char addrDomain = 3;
constexpr unsigned char addrIpv6 = 4;

// The detour through unsigned char matters: with a signed char, 0xff would widen to a huge value
// and never equal methodNoneAcceptable.
unsigned byteAt(std::string_view b, std::size_t i) { return static_cast<unsigned char>(b[i]); }

// A port as a signed decimal number: nothing when it does not parse.
std::optional<long long> parsePortNumber(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // Stops early enough that v * 10 + 9 still fits, so the next line cannot overflow.
    if (v > (std::numeric_limits<long long>::max() - 9) / 10) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  // The sign is kept so that "-5" parses and start() reports it as out of range, not as
  // unparsable; "+443" gives 443.
  return negative ? -v : v;
}

}  // namespace

std::string_view socks5ReplyMessage(unsigned code) {
  static constexpr std::array<std::string_view, 9> messages = {
      "",
      "general failure",
      "connection forbidden",
      "network unreachable",
      "host unreachable",
      "connection refused",
      "TTL expired",
      "command not supported",
      "address type not supported",
  };
  // Codes from 9 up have no entry: 5 gives "connection refused", 9 gives "unknown error".
  return code < messages.size() ? messages[code] : "unknown error";
}

Socks5Handshake::Socks5Handshake(std::string proxyAddress, std::optional<base::UserInfo> user,
                                 std::string targetHost, std::string targetPort)
    : proxyAddress_(std::move(proxyAddress)),
      user_(std::move(user)),
      targetHost_(std::move(targetHost)),
      targetPort_(std::move(targetPort)) {}

base::Error Socks5Handshake::writeError(std::string_view what, std::string_view cause) const {
  return base::Error("proxy: failed to write " + std::string(what) + " to SOCKS5 proxy at " +
                     proxyAddress_ + ": " + std::string(cause));
}

base::Error Socks5Handshake::readError(std::string_view what, std::string_view cause) const {
  return base::Error("proxy: failed to read " + std::string(what) + " from SOCKS5 proxy at " +
                     proxyAddress_ + ": " + std::string(cause));
}

// Changes the state as well as building the error, so after it onReply() and start() accept
// nothing more. writeError() and readError() only build text and leave the state alone.
base::Error Socks5Handshake::failWith(std::string text) {
  state_ = State::failed;
  return base::Error(std::move(text));
}

base::Result<Socks5Handshake::Step> Socks5Handshake::start() {
  // A second call also ends a handshake that is under way, as failWith() marks it failed.
  if (state_ != State::initial)
    return base::fail(failWith("proxy: SOCKS5 handshake already started"));
  auto port = parsePortNumber(targetPort_);
  if (!port) return base::fail(failWith("proxy: failed to parse port number: " + targetPort_));
  if (*port < 1 || *port > 0xffff) {
    return base::fail(failWith("proxy: port number out of range: " + targetPort_));
  }
  port_ = static_cast<unsigned>(*port);

  Step step;
  step.send.push_back(socksVersion);
  // Each credential travels behind a single length byte, hence the limit of 255. An empty user
  // name counts as having no credentials.
  bool offerPassword = user_ && !user_->username.empty() && user_->username.size() < 256 &&
                       user_->password.size() < 256;
  if (offerPassword) {
    // The count of methods comes first, then the methods: the whole greeting is 5, 2, 0, 2 with a
    // password and 5, 1, 0 without.
    step.send += {2, static_cast<char>(methodNone), static_cast<char>(methodPassword)};
  } else {
    step.send += {1, static_cast<char>(methodNone)};
  }
  step.sendWhat = "greeting";
  // The answer is the version and the method the proxy chose.
  step.need = 2;
  step.readWhat = "greeting";
  state_ = State::greeting;
  // onReply() records the later sizes; the first one has to be set here.
  need_ = step.need;
  return step;
}

base::Result<Socks5Handshake::Step> Socks5Handshake::connectStep() {
  Step step;
  step.send = {socksVersion, commandConnect, 0};
  if (auto ip = parseIpLiteral(targetHost_)) {
    bool v4 = true;
    for (std::size_t i = 0; i < 12; ++i) v4 = v4 && (*ip)[i] == (i < 10 ? 0 : 0xff);
    step.send.push_back(static_cast<char>(v4 ? addrIpv4 : addrIpv6));
    for (std::size_t i = v4 ? 12 : 0; i < 16; ++i) step.send.push_back(static_cast<char>((*ip)[i]));
  } else {
    // A name is passed on unresolved for the proxy to look up, and its length must fit one byte.
    if (targetHost_.size() > 255) {
      return base::fail(failWith("proxy: destination host name too long: " + targetHost_));
    }
    step.send.push_back(static_cast<char>(addrDomain));
    step.send.push_back(static_cast<char>(targetHost_.size()));
    step.send += targetHost_;
  }
  step.send.push_back(static_cast<char>(port_ >> 8));
  step.send.push_back(static_cast<char>(port_ & 0xff));
  step.sendWhat = "connect request";
  // Just the fixed part of the reply: version, result code, a reserved byte and the address type,
  // which tells how much follows.
  step.need = 4;
  step.readWhat = "connect reply";
  state_ = State::connect;
  return step;
}

base::Result<Socks5Handshake::Step> Socks5Handshake::onReply(std::string_view b) {
  bool waiting = state_ != State::initial && state_ != State::done && state_ != State::failed;
  // advance() indexes into the bytes without checking, so the exact size is enforced here. A short
  // read must be completed by the caller first.
  if (!waiting || b.size() != need_)
    return base::fail(failWith("proxy: SOCKS5 handshake out of step"));
  auto next = advance(b);
  if (next) need_ = next->need;
  return next;
}

base::Result<Socks5Handshake::Step> Socks5Handshake::advance(std::string_view b) {
  const std::string at = "proxy: SOCKS5 proxy at " + proxyAddress_;
  switch (state_) {
    case State::greeting: {
      if (byteAt(b, 0) != 5) {
        return base::fail(failWith(at + " has unexpected version " + std::to_string(byteAt(b, 0))));
      }
      if (byteAt(b, 1) == methodNoneAcceptable)
        return base::fail(failWith(at + " requires authentication"));
      if (byteAt(b, 1) != methodPassword) return connectStep();
      // RFC 1929: version 1, user name and password each behind a length
      // byte. Credentials that do not fit (never offered) are not sent cut.
      std::string name = user_ ? user_->username : std::string();
      std::string password = user_ ? user_->password : std::string();
      if (name.size() > 255 || password.size() > 255) {
        return base::fail(failWith(at + " requires authentication"));
      }
      Step step;
      step.send.push_back(1);
      step.send.push_back(static_cast<char>(name.size()));
      step.send += name;
      step.send.push_back(static_cast<char>(password.size()));
      step.send += password;
      step.sendWhat = "authentication request";
      step.need = 2;
      step.readWhat = "authentication reply";
      state_ = State::auth;
      return step;
    }
    case State::auth:
      // The second byte is the status, where 0 means accepted.
      if (byteAt(b, 1) != 0) return base::fail(failWith(at + " rejected username/password"));
      return connectStep();
    case State::connect: {
      // The version byte of the reply is not examined.
      if (unsigned code = byteAt(b, 1); code != 0) {
        return base::fail(
            failWith(at + " failed to connect: " + std::string(socks5ReplyMessage(code))));
      }
      Step step;
      // The address and port in the reply are not used, but they must be read to the last byte, or
      // what is left would appear as the first data of the tunnel. A domain comes behind its own
      // length byte, which takes an extra step.
      switch (byteAt(b, 3)) {
        case addrIpv4:
          step.need = 4;
          break;
        case addrIpv6:
          step.need = 16;
          break;
        case addrDomain:
          step.need = 1;
          step.readWhat = "domain length";
          state_ = State::domainLength;
          return step;
        default:
          return base::fail(failWith("proxy: got unknown address type " +
                                     std::to_string(byteAt(b, 3)) + " from SOCKS5 proxy at " +
                                     proxyAddress_));
      }
      step.readWhat = "address";
      state_ = State::address;
      return step;
    }
    case State::domainLength: {
      Step step;
      step.need = byteAt(b, 0);
      step.readWhat = "address";
      state_ = State::address;
      // An empty domain skips straight to the port, because a step with `need` 0 would tell the
      // caller the tunnel is open while two bytes are still to come.
      if (step.need == 0) {
        step.need = 2;
        step.readWhat = "port";
        state_ = State::port;
      }
      return step;
    }
    case State::address: {
      Step step;
      step.need = 2;
      step.readWhat = "port";
      state_ = State::port;
      return step;
    }
    case State::port:
      state_ = State::done;
      // The empty step has `need` 0, the sign that the stream now belongs to the tunnel.
      return Step{};
    case State::initial:
    case State::done:
    case State::failed:
      break;
  }
  return base::fail(failWith("proxy: SOCKS5 handshake out of step"));
}

}  // namespace quorvane::net
