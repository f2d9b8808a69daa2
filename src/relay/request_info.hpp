// What the relay reads from the first request head of a connection.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::relay {

struct RequestInfo {
  std::string method;
  std::string target;
  std::string path;      // the target's path (origin or absolute form)
  std::string rawQuery;  // the target's query, undecoded
  std::string host;      // normalised: lower case, no port, no trailing dot
  // The WebSocket upgrade check: 0 when the head is a valid RFC 6455
  // upgrade, else the status to answer (400 or 426) and why.
  int upgradeStatus = 400;
  std::string upgradeProblem;
  std::string wsKey;
  std::size_t headLength = 0;  // bytes of the head; what follows is body or raw bytes
};

enum class HeadOutcome { ok, needMore, tooLarge, malformed };

// Reads the first request head at the start of `bytes` (at most `limit`
// bytes of head). For ok, `consumed` and out.headLength are the head's length.
HeadOutcome readFirstHead(std::string_view bytes, std::size_t limit, RequestInfo& out, std::size_t& consumed);

}  // namespace quorvane::relay
