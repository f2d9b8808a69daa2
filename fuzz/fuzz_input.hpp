// Helpers shared by the fuzz targets: a reader of the fuzz input that takes
// data bytes from the front and control values (piece sizes, choices) from
// the back, so the two kinds mutate independently, and a runner that drives
// the coroutines of one input to quiescence on a private io_context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>

namespace quorvane::fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}

  bool empty() const { return n_ == 0; }
  std::size_t size() const { return n_; }

  // A control byte from the back; 0 once the input is used up.
  std::uint8_t control() {
    if (n_ == 0) return 0;
    --n_;
    return p_[n_];
  }
  bool flag() { return (control() & 1) != 0; }
  // A control value in [lo, hi].
  std::size_t range(std::size_t lo, std::size_t hi) { return lo + control() % (hi - lo + 1); }

  // Up to n data bytes from the front.
  std::string take(std::size_t n) {
    if (n > n_) n = n_;
    std::string out(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    n_ -= n;
    return out;
  }
  std::string rest() { return take(n_); }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

// Cuts data into pieces of 1 to maxPiece bytes, the sizes taken from
// control bytes of `in` (pieces of maxPiece once those run out).
inline std::vector<std::string> cutPieces(std::string_view data, Input& in, std::size_t maxPiece = 32) {
  std::vector<std::string> out;
  while (!data.empty()) {
    std::size_t n = in.empty() ? maxPiece : in.range(1, maxPiece);
    if (n > data.size()) n = data.size();
    out.emplace_back(data.substr(0, n));
    data.remove_prefix(n);
  }
  return out;
}

// Runs every ready handler, timers already due included, without waiting.
inline void settle(asio::io_context& io) {
  for (int i = 0; i < 100000 && io.poll() > 0; ++i) {
  }
  io.restart();
}

}  // namespace quorvane::fuzz
