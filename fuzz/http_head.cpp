// The first-request-head reader fed growing prefixes of the input in pieces
// of 1 to 32 bytes, keeping every field and keeping none, against the reader
// fed the whole input at once: all three must end the same (the framing of
// the body included), and what they report must hold up (the head ends with
// its empty line inside the limit; a refusal says why), and the host's
// normal form has no upper-case letter or port left. A head that was read
// also goes through the relay's X-Forwarded-* rewrite, which must give a head
// that reads as the same request with the forwarding fields set.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.hpp"
#include "httpwire/head_reader.hpp"
#include "relay/forwarding.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  // Control: a small limit (64 to 2096 bytes) on odd values, else the real one.
  std::uint8_t c = in.control();
  const std::size_t limit =
      (c & 1) ? 64 + static_cast<std::size_t>(c >> 1) * 16 : httpwire::maxPublicHead;
  std::string bytes = in.take(in.size() - in.size() / 4);
  std::vector<std::string> pieces = fuzz::cutPieces(bytes, in);

  httpwire::HeadReader whole(limit);
  const auto status = whole.feed(bytes);
  httpwire::HeadReader grown(limit);
  httpwire::HeadReader slim(limit, httpwire::HeadReader::Fields::none);
  std::size_t have = 0;
  for (const std::string& p : pieces) {
    have += p.size();
    const std::string_view part = std::string_view(bytes).substr(0, have);
    grown.feed(part);
    slim.feed(part);
  }
  for (const auto* r : {&grown, &slim}) {
    if (r->status() != status || r->headSize() != whole.headSize() || r->error() != whole.error()) {
      std::abort();
    }
  }
  // Keeping no fields changes nothing else.
  if (!slim.head().fields.empty() || slim.head().host != whole.head().host ||
      slim.head().method != whole.head().method || slim.head().target != whole.head().target ||
      slim.head().minor != whole.head().minor || slim.head().framing != whole.head().framing ||
      slim.head().upgrade != whole.head().upgrade) {
    std::abort();
  }

  using S = httpwire::HeadReader::Status;
  if (status == S::done) {
    std::size_t n = whole.headSize();
    if (n == 0 || n > bytes.size() || n > limit || bytes[n - 1] != '\n') std::abort();
    const auto& h = whole.head();
    if (h.method.empty() || h.target.empty() || h.major != 1 || h.minor > 1) std::abort();
    if (h.fields != grown.head().fields || h.host != grown.head().host) std::abort();
    // The head alone reads the same.
    httpwire::HeadReader alone(limit);
    if (alone.feed(std::string_view(bytes).substr(0, n)) != S::done || alone.headSize() != n)
      std::abort();
    std::string norm = httpwire::normalizeHost(h.host);
    for (char ch : norm) {
      if (ch >= 'A' && ch <= 'Z') std::abort();
    }
    // A name with one colon loses its port.
    auto colons = std::count(h.host.begin(), h.host.end(), ':');
    if (!h.host.starts_with('[') && colons == 1 && norm.find(':') != std::string::npos)
      std::abort();

    // The forwarding rewrite: the same request line and fields, the X-Forwarded-For values
    // combined with the client's address appended, Proto and Host replaced.
    const std::string_view addr = "192.0.2.1";
    std::string fwd = relay::addForwardingFields(std::string_view(bytes).substr(0, n), addr, "http", h.host);
    httpwire::HeadReader again(fwd.size() + 1);
    if (again.feed(fwd) != S::done || again.headSize() != fwd.size()) std::abort();
    const auto& g = again.head();
    if (g.method != h.method || g.target != h.target || g.host != h.host || g.minor != h.minor) std::abort();
    httpwire::Header want = h.fields;
    std::string list;
    if (auto it = want.find("X-Forwarded-For"); it != want.end()) {
      for (const std::string& v : it->values) {
        if (!v.empty()) list += v + ", ";
      }
    }
    want["X-Forwarded-For"] = {list + std::string(addr)};
    want["X-Forwarded-Proto"] = {"http"};
    if (h.host.empty()) {
      want.erase("X-Forwarded-Host");
    } else {
      want["X-Forwarded-Host"] = {h.host};
    }
    if (g.fields != want) std::abort();
  } else if (status == S::needMore) {
    if (bytes.size() >= limit) std::abort();
  } else if (whole.error().empty()) {
    std::abort();
  }
  return 0;
}
