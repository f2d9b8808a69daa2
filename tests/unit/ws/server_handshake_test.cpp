#include "ws/server_handshake.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quorvane::ws {
namespace {

// RFC 6455 section 1.3's sample key.
const std::string sampleKey = "dGhlIHNhbXBsZSBub25jZQ==";

RequestFields goodFields() {
  return {{"Host", {"localhost:8080"}},
          {"Upgrade", {"websocket"}},
          {"Connection", {"Upgrade"}},
          {"Sec-Websocket-Version", {"13"}},
          {"Sec-Websocket-Key", {sampleKey}}};
}

TEST(ServerHandshake, AcceptsTheSampleKeyWithTheExactAnswer) {
  UpgradeVerdict v = checkUpgradeRequest("GET", 1, 1, goodFields());
  ASSERT_TRUE(v.accepted()) << v.reason;
  EXPECT_EQ(v.key, sampleKey);
  EXPECT_EQ(switchingProtocolsResponse(v.key),
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "\r\n");
}

TEST(ServerHandshake, VerdictForEachRequest) {
  struct Case {
    std::string name;
    std::string method = "GET";
    int minor = 1;
    RequestFields changes;                     // replace these fields
    std::vector<std::string> removed = {};     // then drop these
    int status;
    std::string reason = {};                   // checked when not empty
  };
  const Case cases[] = {
      {"tokens in any case, among others", "GET", 1,
       {{"Upgrade", {"h2c, WebSocket"}}, {"Connection", {"keep-alive, UPGRADE"}}}, {}, 101},
      {"tokens on later field lines", "GET", 1,
       {{"Upgrade", {"h2c", "websocket"}}, {"Connection", {"keep-alive", "upgrade"}}}, {}, 101},
      {"another key of 16 bytes", "GET", 1, {{"Sec-Websocket-Key", {"AQIDBAUGBwgJCgsMDQ4PEA=="}}}, {}, 101},
      {"POST", "POST", 1, {}, {}, 400, "a WebSocket upgrade must use GET, not \"POST\""},
      {"a long method is quoted cut", std::string(5000, 'X'), 1, {}, {}, 400,
       "a WebSocket upgrade must use GET, not \"" + std::string(80, 'X') + "\"... (5000 bytes)"},
      {"lower-case get", "get", 1, {}, {}, 400},
      {"HTTP/1.0", "GET", 0, {}, {}, 400, "a WebSocket upgrade must use HTTP/1.1"},
      {"no Upgrade", "GET", 1, {}, {"Upgrade"}, 400, "not a WebSocket upgrade: no \"Upgrade: websocket\""},
      {"Upgrade names another protocol", "GET", 1, {{"Upgrade", {"websockets"}}}, {}, 400},
      {"no Connection", "GET", 1, {}, {"Connection"}, 400,
       "not a WebSocket upgrade: no \"Connection: upgrade\""},
      {"Connection without upgrade", "GET", 1, {{"Connection", {"keep-alive"}}}, {}, 400},
      {"upgrade in a quoted string", "GET", 1, {{"Connection", {"\"upgrade\""}}}, {}, 400},
      {"version 8", "GET", 1, {{"Sec-Websocket-Version", {"8"}}}, {}, 426,
       "unsupported WebSocket version: only 13 is spoken here"},
      {"no version", "GET", 1, {}, {"Sec-Websocket-Version"}, 426},
      {"two versions", "GET", 1, {{"Sec-Websocket-Version", {"13", "8"}}}, {}, 426},
      {"a version list", "GET", 1, {{"Sec-Websocket-Version", {"13, 8"}}}, {}, 426},
      {"no key", "GET", 1, {}, {"Sec-Websocket-Key"}, 400, "missing Sec-WebSocket-Key"},
      {"two keys", "GET", 1, {{"Sec-Websocket-Key", {sampleKey, sampleKey}}}, {}, 400,
       "more than one Sec-WebSocket-Key"},
      {"key of 15 bytes", "GET", 1, {{"Sec-Websocket-Key", {"AQIDBAUGBwgJCgsMDQ4P"}}}, {}, 400,
       "bad Sec-WebSocket-Key: not 16 bytes in base64"},
      {"key of 17 bytes", "GET", 1, {{"Sec-Websocket-Key", {"AQIDBAUGBwgJCgsMDQ4PEBE="}}}, {}, 400},
      {"key without padding", "GET", 1, {{"Sec-Websocket-Key", {"dGhlIHNhbXBsZSBub25jZQ"}}}, {}, 400},
      {"key outside the alphabet", "GET", 1, {{"Sec-Websocket-Key", {"dGhlIHNhbXBsZSBub25jZ-=="}}}, {}, 400},
      {"empty key", "GET", 1, {{"Sec-Websocket-Key", {""}}}, {}, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestFields fields = goodFields();
    for (const auto& [name, values] : c.changes) fields[name] = values;
    for (const auto& name : c.removed) fields.erase(name);
    UpgradeVerdict v = checkUpgradeRequest(c.method, 1, c.minor, fields);
    EXPECT_EQ(v.status, c.status);
    if (!c.reason.empty()) {
      EXPECT_EQ(v.reason, c.reason);
    }
    if (c.status == 101) {
      EXPECT_TRUE(v.reason.empty());
      EXPECT_EQ(v.key, fields["Sec-Websocket-Key"].front());
    } else {
      EXPECT_FALSE(v.reason.empty());
      EXPECT_EQ(v.reason.find('\n'), std::string::npos);
      EXPECT_TRUE(v.key.empty());
    }
    EXPECT_EQ(v.extraFields, c.status == 426 ? "Sec-WebSocket-Version: 13\r\n" : "");
  }
}

}  // namespace
}  // namespace quorvane::ws
