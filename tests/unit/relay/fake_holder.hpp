// A shard as a registry sees it (NameHolder): its Pings answered as told,
// and every call written down.
#pragma once

#include <fmt/format.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "relay/registry.hpp"

namespace quorvane::relay::test {

class FakeHolder : public NameHolder {
 public:
  asio::awaitable<bool> probe(const std::string& name, Fence fence,
                              std::chrono::milliseconds wait) override {
    calls.push_back(fmt::format("probe {} fence {} within {}ms", name, fence, wait.count()));
    co_return alive;
  }
  void takenOver(const std::string& name, Fence fence, Takeover how) override {
    calls.push_back(fmt::format("taken over {} fence {} ({})", name, fence,
                                how == Takeover::sameToken ? "same token" : "silent holder"));
  }
  void revoked(const std::string& name, Fence fence) override {
    calls.push_back(fmt::format("revoked {} fence {}", name, fence));
  }

  bool alive = true;
  std::vector<std::string> calls;
};

}  // namespace quorvane::relay::test
