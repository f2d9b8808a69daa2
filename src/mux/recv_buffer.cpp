#include "mux/recv_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace quorvane::mux {
namespace {

// Storage comes in powers of two from 4 KiB, and a few blocks of each size
// that streams let go of are kept for the next one: a stream that is drained
// as fast as it fills would otherwise take fresh pages from the system (and
// fault them in) for every few kilobytes it receives.
constexpr std::size_t smallestBlock = 4096;
constexpr int sizeClasses = 8;  // 4 KiB .. 512 KiB
constexpr std::size_t keptPerClass = 4;
// A frame of at least this much gets storage for the limit at once: a stream
// in full flow would otherwise double its storage from 4 KiB up, copying what
// it holds each time, after every drain that let the storage go.
constexpr std::size_t bulkWrite = 16384;

struct Pool {
  std::vector<std::unique_ptr<char[]>> free[sizeClasses];
};

Pool& pool() {
  thread_local Pool p;
  return p;
}

int classOf(std::size_t cap) {
  int c = 0;
  for (std::size_t s = smallestBlock; s < cap && c < sizeClasses; s *= 2) ++c;
  return c;  // sizeClasses: not a pooled size
}

std::size_t blockSize(std::size_t need) {
  std::size_t s = smallestBlock;
  while (s < need) s *= 2;
  return s;
}

std::unique_ptr<char[]> takeBlock(std::size_t cap) {
  const int c = classOf(cap);
  if (c < sizeClasses && (smallestBlock << c) == cap && !pool().free[c].empty()) {
    auto block = std::move(pool().free[c].back());
    pool().free[c].pop_back();
    return block;
  }
  return std::make_unique_for_overwrite<char[]>(cap);
}

void giveBlock(std::unique_ptr<char[]> block, std::size_t cap) {
  const int c = classOf(cap);
  if (c < sizeClasses && (smallestBlock << c) == cap && pool().free[c].size() < keptPerClass) {
    pool().free[c].push_back(std::move(block));
  }
}

}  // namespace

RecvBuffer::~RecvBuffer() {
  writing_ = lent_ = false;
  clear();
  if (lentFrom_) giveBlock(std::move(lentFrom_), lentFromCap_);
}

void RecvBuffer::grow(std::size_t need, std::size_t limit, bool bulk) {
  const std::size_t cap = blockSize(std::max(need, bulk ? limit : std::min(2 * cap_, limit)));
  auto next = takeBlock(cap);
  const std::size_t first = std::min(len_, cap_ - head_);
  if (first > 0) std::memcpy(next.get(), data_.get() + head_, first);
  if (len_ > first) std::memcpy(next.get() + first, data_.get(), len_ - first);
  if (data_) {
    // A pending loan keeps the block it points into.
    if (lent_ && !lentFrom_) {
      lentFrom_ = std::move(data_);
      lentFromCap_ = cap_;
    } else {
      giveBlock(std::move(data_), cap_);
    }
  }
  data_ = std::move(next);
  cap_ = cap;
  head_ = 0;
}

void RecvBuffer::append(std::span<const char> bytes, std::size_t limit, std::size_t frame) {
  if (bytes.empty()) return;
  if (len_ + bytes.size() > cap_) grow(len_ + bytes.size(), limit, std::max(frame, bytes.size()) >= bulkWrite);
  const std::size_t tail = (head_ + len_) % cap_;
  const std::size_t first = std::min(bytes.size(), cap_ - tail);
  std::memcpy(data_.get() + tail, bytes.data(), first);
  if (bytes.size() > first) std::memcpy(data_.get(), bytes.data() + first, bytes.size() - first);
  len_ += bytes.size();
}

std::size_t RecvBuffer::take(std::span<char> out) {
  const std::size_t n = std::min(out.size(), len_);
  const std::size_t first = std::min(n, cap_ - head_);
  if (first > 0) std::memcpy(out.data(), data_.get() + head_, first);
  if (n > first) std::memcpy(out.data() + first, data_.get(), n - first);
  len_ -= n;
  if (n > 0) head_ = (head_ + n) % cap_;
  releaseIfIdle();
  return n;
}

void RecvBuffer::releaseIfIdle() {
  if (len_ != 0 || writing_ || lent_) return;
  if (data_) giveBlock(std::move(data_), cap_);
  cap_ = head_ = 0;
}

void RecvBuffer::clear() {
  len_ = 0;
  dropWrite_ = writing_;
  dropLoan_ = lent_;
  releaseIfIdle();
}

std::span<char> RecvBuffer::beginWrite(std::size_t want, std::size_t limit, std::size_t frame) {
  if (want == 0) return {};
  // A large read (a stream in full flow) gets the whole limit at once: the
  // bytes then never move while the reader lags behind by less than that.
  // (Empty storage counts as full.)
  if (len_ == cap_) grow(len_ + want, limit, std::max(frame, want) >= bulkWrite);
  const std::size_t tail = (head_ + len_) % cap_;
  // Up to the end of the storage, or up to the oldest byte once wrapped.
  const std::size_t room = tail >= head_ && len_ < cap_ ? cap_ - tail : head_ - tail;
  writing_ = true;
  dropWrite_ = false;
  return {data_.get() + tail, std::min(want, room)};
}

void RecvBuffer::endWrite(std::size_t n) {
  writing_ = false;
  if (!std::exchange(dropWrite_, false)) len_ += n;
  releaseIfIdle();
}

std::span<const char> RecvBuffer::lend() {
  if (len_ == 0) return {};
  lent_ = true;
  dropLoan_ = false;
  return {data_.get() + head_, std::min(len_, cap_ - head_)};
}

void RecvBuffer::endLoan(std::size_t n) {
  lent_ = false;
  if (lentFrom_) giveBlock(std::move(lentFrom_), lentFromCap_);
  if (!std::exchange(dropLoan_, false)) {
    n = std::min(n, len_);
    len_ -= n;
    if (n > 0) head_ = (head_ + n) % cap_;
  }
  releaseIfIdle();
}

}  // namespace quorvane::mux
