// Who the relay's buffered bytes are charged to (base/byte_meter.hpp): a
// stream of a public connection charges its tunnel and its client address,
// a request head its client address in the heads' own meter. Once a meter
// is over its cap, an account holding its share waits, so a tunnel or an
// address whose readers stall slows itself, not everyone.
//
// An address is keyed as the per-address limits count it: an IPv4 address
// whole (an IPv4-mapped IPv6 one as IPv4), an IPv6 address by its /64, since
// one host usually has a whole /64 and could otherwise open accounts (and
// shares) by the million.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/byte_meter.hpp"
#include "relay/client_address.hpp"

namespace quorvane::relay {

// How -max-buffered is divided between the two meters of a shard: an
// eighth for request heads being read, the rest for streams and copies.
struct BufferCaps {
  std::size_t streams;
  std::size_t heads;
};
constexpr BufferCaps bufferCaps(std::size_t maxBuffered) {
  return {maxBuffered - maxBuffered / 8, maxBuffered / 8};
}

// The groups of accounts: shares are worked out within a group.
inline constexpr std::size_t tunnelAccounts = 0;
inline constexpr std::size_t addressAccounts = 1;

// The key of a client address's account. IPv4 keys have all upper 32 bits
// set, which no IPv6 source's /64 has (ffff:ffff::/32 lies in the multicast
// range), so the two never meet.
// (The /64 and the IPv4-mapped rule are ClientAddress::key()'s.)
std::uint64_t addressAccountKey(const AddressKey& k);
std::uint64_t addressAccountKey(const asio::ip::address& a);

// The bytes of a request head being read, in the heads' meter, charged to
// the client's address from the moment anyone else could look: before a
// read that waits, or once the meter is over (the address may hold other
// heads). A head that comes whole with its connection is read without
// touching an account.
class HeadBytes {
 public:
  HeadBytes(base::ByteMeter& meter, std::uint64_t clientKey) : meter_(meter), key_(clientKey) {}
  HeadBytes(const HeadBytes&) = delete;
  HeadBytes& operator=(const HeadBytes&) = delete;

  // The head's bytes held now (counted once charged).
  void set(std::size_t n) {
    held_ = n;
    counted_.set(n);
  }
  // Before a read that may wait.
  void charge();
  // Whether the head may take more bytes now; when not, waitRoom waits for
  // room (or `most`; the caller checks again).
  bool mayGrow();
  asio::awaitable<void> waitRoom(std::chrono::steady_clock::duration most) const;

 private:
  base::ByteMeter& meter_;
  std::uint64_t key_;
  std::size_t held_ = 0;
  base::Charge charge_;
  base::MeteredBytes counted_{&charge_};
};

}  // namespace quorvane::relay
