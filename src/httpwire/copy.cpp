#include "httpwire/copy.hpp"

#include <optional>
#include <span>

#include "httpwire/relay_buffer.hpp"

namespace quorvane::httpwire {

asio::awaitable<CopyEnd> copyStream(base::Conn& src, base::Conn& dst, CopyProgress* progress) {
  bool wait = false;
  base::Charge* charge = progress != nullptr ? progress->charge : nullptr;
  const bool gated = progress != nullptr && progress->waitForRoom;
  for (;;) {
    if (gated && !dst.hasRoom()) {
      co_await dst.waitRoom();
      if (dst.writeClosed()) co_return CopyEnd::sinkFailed;
      continue;
    }
    if (wait) co_await src.waitReadable();
    // A source that buffers what it received lends it: written straight
    // from its storage, in one piece as large as it has.
    if (std::span<const char> lent = src.lendBuffered(); !lent.empty()) {
      if (progress != nullptr) progress->lastActive = std::chrono::steady_clock::now();
      auto w = co_await dst.write(lent);
      if (const std::size_t done = w ? lent.size() : 0; !src.endLoanNow(done)) co_await src.endLoan(done);
      if (!w) co_return CopyEnd::sinkFailed;
      if (progress != nullptr) {
        progress->bytes += lent.size();
        if (progress->total != nullptr) *progress->total += lent.size();
        progress->lastActive = std::chrono::steady_clock::now();
      }
      wait = false;
      continue;
    }
    RelayBuffer buf;
    // Bytes already there are taken at once, without a round through the
    // event loop; when there are none, the buffer goes back before the wait.
    std::optional<base::Result<std::size_t>> n = src.readNow(buf.span());
    if (!n) {
      if (!wait) {
        wait = true;
        continue;
      }
      n = co_await src.read(buf.span());
    }
    wait = false;
    if (!*n) co_return n->error().isEof() ? CopyEnd::sourceEnded : CopyEnd::sourceFailed;
    if (progress != nullptr) progress->lastActive = std::chrono::steady_clock::now();
    // Counted until the write returns. A destination that queues the bytes
    // (a mux stream's handed-over write) counts them itself until they leave.
    base::MeteredBytes held(charge);
    held.set(**n);
    // The buffer goes with the bytes: a destination that queues them lets
    // the copy read on at once into a fresh buffer.
    auto w = co_await dst.writeOwned(std::move(buf).handOver(**n));
    if (!w) co_return CopyEnd::sinkFailed;
    if (progress != nullptr) {
      progress->bytes += **n;
      if (progress->total != nullptr) *progress->total += **n;
      progress->lastActive = std::chrono::steady_clock::now();
    }
  }
}

}  // namespace quorvane::httpwire
