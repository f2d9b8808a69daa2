/*
 * Derives account keys from client addresses, and puts off opening a request head's account until
 * a read may wait or the meter is over.
 */
#include "relay/buffer_accounts.hpp"

#include "relay/client_address.hpp"

namespace quorvane::relay {

std::uint64_t addressAccountKey(const AddressKey& k) {
  return k.v6 ? k.bits : 0xffffffff00000000u | k.bits;
}

std::uint64_t addressAccountKey(const asio::ip::address& a) {
  return addressAccountKey(ClientAddress(a).key());
}

void HeadBytes::charge() {
  if (charge_) return;
  charge_ = base::Charge(meter_.account(addressAccounts, key_));
  // Bytes set before this moment are known only to held_, so the new account takes them over here.
  counted_.set(held_);
}

bool HeadBytes::mayGrow() {
  if (!meter_.over()) return true;
  charge();
  return charge_.mayGrow();
}

asio::awaitable<void> HeadBytes::waitRoom(std::chrono::steady_clock::duration most) const {
  co_await charge_.waitRoom(most);
}

}  // namespace quorvane::relay
