// The first message of a tunnel connection, a text message from the relay
// once the WebSocket is open: "CONNECTED:<name>" when the tunnel is granted,
// "ERROR:<reason>" (then a normal close) when it is refused. Shared by the
// client, which reads it, and the relay, which writes it.
#pragma once

#include <string_view>

namespace quorvane::ws {

inline constexpr std::string_view grantPrefix = "CONNECTED:";
inline constexpr std::string_view refusalPrefix = "ERROR:";

}  // namespace quorvane::ws
