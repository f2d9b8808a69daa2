// The proxy reply parsers: the HTTP CONNECT response head (its end found in
// pieces as the dial reads them, then the status check) and the SOCKS5
// handshake state machine fed the proxy's replies in the sizes it asks for.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/url.hpp"
#include "fuzz_input.hpp"
#include "net/proxy_http.hpp"
#include "net/proxy_socks5.hpp"

using namespace quorvane;

namespace {

void connectReply(std::string_view bytes, fuzz::Input& in) {
  // The head's end as the dial sees it while bytes arrive.
  std::string got;
  std::optional<std::size_t> len;
  for (const std::string& piece : fuzz::cutPieces(bytes, in, 256)) {
    got += piece;
    len = net::connectResponseHeadLength(got);
    if (len) break;
  }
  auto whole = net::connectResponseHeadLength(bytes);
  if (len.has_value() != whole.has_value() || (len && *len != *whole)) std::abort();
  if (len) {
    if (*len == 0 || *len > bytes.size()) std::abort();
    auto st = net::checkConnectResponse(bytes.substr(0, *len));
    if (!st && st.error().text().empty()) std::abort();
  }
}

void socks5Reply(std::string_view bytes, fuzz::Input& in) {
  std::optional<base::UserInfo> user;
  if (in.flag()) user = base::UserInfo{"user", "secret", true};
  const std::string host = in.flag() ? "relay.example" : "127.0.0.1";
  net::Socks5Handshake hs("127.0.0.1:1080", user, host, "443");
  auto step = hs.start();
  if (!step) std::abort();
  for (int i = 0; i < 16; ++i) {
    if (step->need == 0) return;  // tunnel open
    if (step->need > 512) std::abort();
    if (bytes.size() < step->need) {
      (void)hs.readError(step->readWhat, "EOF");
      return;
    }
    const std::size_t need = step->need;
    step = hs.onReply(bytes.substr(0, need));
    bytes.remove_prefix(need);
    if (!step) {
      // A failed handshake stays failed.
      if (hs.onReply("x")) std::abort();
      return;
    }
  }
  std::abort();  // the handshake has at most a handful of steps
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const bool socks = in.flag();
  std::string bytes = in.take(in.size() - in.size() / 4);
  if (socks) socks5Reply(bytes, in); else connectReply(bytes, in);
  return 0;
}
