/*
 * Turns a prefix into its range end: "ab" gives "ac", and an empty prefix gives a zero byte.
 */
#include "etcd/messages.hpp"

namespace quorvane::etcd {

std::string prefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last < 0xff) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');
}

}  // namespace quorvane::etcd
