// For fuzz targets of parsers that are called with every byte received so
// far (the PROXY header, the ClientHello peek): calls the parser on the
// prefixes of the input that end where the pieces of a cut end, and aborts
// unless they agree with the whole input's answer as a caller relies on:
// needMore (with a need beyond the bytes given, never shrinking, never past
// `bound` nor past the first prefix that decides) until the answer is
// decided, then the whole input's answer on every longer prefix; with
// `bound` bytes or more there is always an answer, and a refusal says why.
// Returns the whole input's answer.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::fuzz {

template <class Parse, class Same>
auto checkPrefixes(std::string_view bytes, const std::vector<std::string>& pieces,
                   std::size_t bound, Parse parse, Same same) {
  const auto whole = parse(bytes);
  using Status = decltype(whole.status);
  if (whole.status == Status::needMore && (bytes.size() >= bound || whole.need <= bytes.size())) {
    std::abort();
  }
  if (whole.status != Status::needMore && whole.status != Status::done && whole.reason.empty()) {
    std::abort();
  }
  std::size_t have = 0;
  std::size_t lastNeed = 0;
  bool decided = false;
  for (std::size_t i = 0; i <= pieces.size(); ++i) {
    if (i > 0) have += pieces[i - 1].size();
    const auto a = parse(bytes.substr(0, have));
    if (a.status != Status::needMore) {
      if (!same(a, whole)) std::abort();
      if (!decided && lastNeed > have) std::abort();  // asked for more than it took
      decided = true;
      continue;
    }
    if (decided || a.need <= have || a.need > bound || a.need < lastNeed) std::abort();
    lastNeed = a.need;
  }
  return whole;
}

}  // namespace quorvane::fuzz
