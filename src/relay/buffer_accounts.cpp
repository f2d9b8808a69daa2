#include "relay/buffer_accounts.hpp"

namespace quorvane::relay {

std::uint64_t addressAccountKey(const asio::ip::address& a) {
  if (a.is_v4()) return 0xffffffff00000000u | a.to_v4().to_uint();
  const asio::ip::address_v6 v6 = a.to_v6();
  if (v6.is_v4_mapped())
    return addressAccountKey(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  const auto bytes = v6.to_bytes();
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < 8; ++i) prefix = prefix << 8 | bytes[i];
  return prefix;
}

void HeadBytes::charge() {
  if (charge_) return;
  charge_ = base::Charge(meter_.account(addressAccounts, key_));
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
