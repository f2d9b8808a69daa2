// Whether a read that no readiness event announced is worth a system call.
//
// A read tried before waiting spares a round through the event loop when
// bytes are there, and costs a system call for nothing when they are not:
// a read right after a short one, or right after a request was written,
// mostly finds nothing while traffic comes one request at a time, and mostly
// finds bytes when many streams keep a socket busy. This keeps count of such
// reads that found nothing in a row; after `missLimit` of them only every
// `probeEvery`-th is tried, the others go straight to the wait (which asks
// the kernel afresh, so nothing is lost by skipping), until one finds bytes.
#pragma once

#include <cstdint>

namespace quorvane::net {

class ReadGuess {
 public:
  static constexpr std::uint8_t missLimit = 2;
  static constexpr std::uint8_t probeEvery = 8;

  bool worthTrying() {
    if (misses_ < missLimit) return true;
    if (++skipped_ < probeEvery) return false;
    skipped_ = 0;
    return true;
  }

  // The outcome of a read that was tried: whether it found bytes (or the
  // end, or a failure: anything but "nothing yet").
  void record(bool found) {
    if (found) {
      misses_ = 0;
      skipped_ = 0;
    } else if (misses_ < missLimit) {
      ++misses_;
    }
  }

 private:
  std::uint8_t misses_ = 0;
  std::uint8_t skipped_ = 0;
};

}  // namespace quorvane::net
