// The grind for parsers that are called with every byte received so far
// (the PROXY header, the ClientHello peek) rather than fed pieces: for them,
// the input whole, split in two at every offset and fed byte by byte come to
// the same calls, one per prefix, so this calls the parser on every prefix
// of the input, in order, and checks what a caller relies on:
//   - until the answer is decided, it is needMore, with a `need` beyond the
//     bytes given that never shrinks and never passes the point where the
//     answer is decided;
//   - from the first prefix that gives the whole input's answer on, every
//     longer prefix gives that same answer.
// `describe` turns an answer into text (status and every field), which is
// what is compared and shown.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::test {

template <class Parse, class Describe>
void expectEveryPrefix(std::string_view input, Parse parse, Describe describe) {
  const auto whole = parse(input);
  const std::string want = describe(whole);
  using Status = decltype(whole.status);
  std::vector<std::pair<std::size_t, std::size_t>> undecided;  // prefix length, need
  std::size_t decidedAt = input.size() + 1;
  for (std::size_t n = 0; n <= input.size(); ++n) {
    const auto a = parse(input.substr(0, n));
    const std::string got = describe(a);
    if (decidedAt > input.size() && got == want) decidedAt = n;
    if (decidedAt <= n) {
      if (got != want) {
        ADD_FAILURE() << "prefix of " << n << " bytes: " << got << "\nwhole: " << want;
        return;
      }
      continue;
    }
    if (a.status != Status::needMore || a.need <= n) {
      ADD_FAILURE() << "prefix of " << n << " bytes, before the answer: " << got
                    << "\nwhole: " << want;
      return;
    }
    if (!undecided.empty() && a.need < undecided.back().second) {
      ADD_FAILURE() << "need shrank at " << n << " bytes: " << got;
      return;
    }
    undecided.emplace_back(n, a.need);
  }
  // Once the input decides, every earlier need points at or before the
  // prefix that decided (an input that still needs more has no such point).
  if (whole.status == Status::needMore) return;
  for (const auto& [n, need] : undecided) {
    if (need > decidedAt) {
      ADD_FAILURE() << "prefix of " << n << " bytes asks for " << need << " but " << decidedAt
                    << " decide: " << want;
      return;
    }
  }
}

}  // namespace quorvane::test
