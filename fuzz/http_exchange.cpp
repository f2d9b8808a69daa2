// One connection through the HTTP/1.1 exchange tracker: the input is the
// client's bytes then the server's, each fed whole and again in pieces of 1
// to 64 bytes, the way a copy loop drives both sides (tests/unit/httpwire/
// exchange_driver.hpp). Both ways must give the same events at the same
// offsets (but for where a fault in a body is noticed), and neither may
// break the tracker's promises: no step larger than its input, every step
// but a stop covering a byte, each head exactly the bytes given, every byte
// covered once, no more answers than requests, status codes 100..599. The
// client's bytes also go through the chunked scanner, whole and in the same
// pieces, against the chunked decoder: the same end, the same error.
//
// Input: data bytes, then piece sizes, then (from the back) the length of
// the client's part (two bytes, high first) and an options byte: bit 0 the
// server ends after its bytes, bit 1 small limits (heads of 64 + 32 * bits
// 2-4 bytes, at most 1 + bits 5-7 requests waiting).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "httpwire/chunked.hpp"
#include "httpwire/exchange_driver.hpp"

using namespace quorvane;
using httpwire::test::comparable;

namespace {

void checkChunked(const std::string& body, const std::vector<std::string>& pieces) {
  httpwire::ChunkedDecoder decoder;
  std::string out(body.size(), '\0');
  auto decoded = decoder.decode(body, out);
  httpwire::ChunkedScanner whole;
  auto scanned = whole.scan(body);
  if (decoded.has_value() != scanned.has_value()) std::abort();
  if (decoded && (decoded->consumed != scanned->consumed || decoded->done != scanned->done ||
                  decoded->produced > decoded->consumed)) {
    std::abort();
  }
  if (!decoded && decoded.error().text() != scanned.error().text()) std::abort();

  httpwire::ChunkedScanner cut;
  std::size_t consumed = 0;
  std::string error;
  for (const std::string& p : pieces) {
    if (cut.done() || !error.empty()) break;
    auto s = cut.scan(p);
    if (!s) {
      error = s.error().text();
      break;
    }
    if (s->consumed > p.size() || (s->consumed < p.size() && !s->done)) std::abort();
    consumed += s->consumed;
  }
  if (scanned ? (!error.empty() || consumed != scanned->consumed || cut.done() != scanned->done)
              : error != scanned.error().text()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::size_t upSize = static_cast<std::size_t>(in.control()) << 8;
  upSize |= in.control();
  const std::uint8_t opts = in.control();
  const std::string bytes = in.take(in.size() - in.size() / 4);
  upSize = std::min(upSize, bytes.size());
  const std::string up = bytes.substr(0, upSize);
  const std::string down = bytes.substr(upSize);
  const std::vector<std::string> upPieces = fuzz::cutPieces(up, in, 64);
  const std::vector<std::string> downPieces = fuzz::cutPieces(down, in, 64);

  httpwire::ExchangeLimits limits;
  if (opts & 2) {
    limits.requestHead = limits.responseHead = 64 + 32 * static_cast<std::size_t>((opts >> 2) & 7);
    limits.waiting = 1 + static_cast<std::size_t>(opts >> 5);
  }
  const bool closes = (opts & 1) != 0;

  const auto whole = httpwire::test::ExchangeDriver({up}, {down}, limits).run(closes);
  const auto cut = httpwire::test::ExchangeDriver(upPieces, downPieces, limits).run(closes);
  if (!whole.faults.empty() || !cut.faults.empty()) std::abort();
  if (comparable(whole.up) != comparable(cut.up) ||
      comparable(whole.down) != comparable(cut.down)) {
    std::abort();
  }
  checkChunked(up, upPieces);
  return 0;
}
