#include "base/text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace quorvane::base {
namespace {

// Appends v / 10^prec with the fraction's trailing zeros removed.
void appendFraction(std::string& out, std::uint64_t v, int prec) {
  std::uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  out += std::to_string(v / pow);
  std::uint64_t frac = v % pow;
  if (frac == 0) return;
  // Padding to prec digits keeps the leading zeros: v = 1050 with prec 3 has frac 50, which
  // becomes "050", then "05", giving "1.05".
  std::string digits = fmt::format("{:0{}d}", frac, prec);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

// What quote may copy as it is. Refused are control characters, the no-break space, the soft
// hyphen, line separators and direction marks, surrogates, private-use characters and a few others
// that would be invisible or ambiguous in a log.
bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r >= 0x80 && r <= 0xa0) return false;
  if (r == 0xad) return false;
  if (r >= 0x2028 && r <= 0x202e) return false;
  if (r >= 0x2060 && r <= 0x206f) return false;
  if (r >= 0xd800 && r <= 0xdfff) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;
  if (r == 0xfeff || r == 0xfffe || r == 0xffff) return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  if (r >= 0xf0000) return false;
  return r <= 0x10ffff;
}

}  // namespace

// Decodes the character at s[i] and returns its length in bytes, or 0 if it is malformed or cut
// short. The caller must keep i below s.size(), and must not use r after a 0, since it may hold a
// partial value.
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& r) {
  auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    r = b0;
    return 1;
  } else if ((b0 & 0xe0) == 0xc0) {
    len = 2, r = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, r = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3f);
  }
  // min rejects overlong forms: the bytes c0 80 decode to 0, which is below 0x80 and belongs in
  // one byte.
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
  return len;
}

bool isValidUtf8(std::string_view s) {
  char32_t r = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decodeUtf8(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  bool neg = ns < 0;
  // Negating the lowest int64 would overflow, so one is added before the negation and restored
  // afterwards in unsigned arithmetic.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  if (neg) out += '-';
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out += std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      appendFraction(out, u, 3);
      out += "µs";
    } else {
      appendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  std::uint64_t secsTotal = u / 1'000'000'000ULL;
  std::uint64_t fracNs = u % 1'000'000'000ULL;
  std::uint64_t hours = secsTotal / 3600;
  std::uint64_t mins = (secsTotal / 60) % 60;
  std::uint64_t secs = secsTotal % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes are written even when zero once there are hours, so 3600 seconds give "1h0m0s".
  if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
  // Seconds and nanoseconds are joined again to share one fraction: 90.5 seconds leave secs 30 and
  // fracNs 500000000, giving "1m30.5s".
  appendFraction(out, secs * 1'000'000'000ULL + fracNs, 9);
  out += 's';
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = 0;
    std::size_t n = decodeUtf8(s, i, r);
    if (n == 0) {
      // Only one byte is escaped and skipped, so decoding resumes at the next byte and valid text
      // after a bad one survives.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintable(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80 || (r < 0x100 && n == 1)) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string quoteCut(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return quote(s);
  std::size_t cut = 0;
  while (cut < limit) {
    char32_t r = 0;
    std::size_t n = std::max<std::size_t>(1, decodeUtf8(s, cut, r));
    if (cut + n > limit) break;
    cut += n;
  }
  return fmt::format("{}... ({} bytes)", quote(s.substr(0, cut)), s.size());
}

// Adds up number and unit pairs, so "1h30m" is 5400 seconds. Only a bare "0" may lack a unit.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  if (text == "0") return std::chrono::nanoseconds{0};
  if (text.empty()) return std::nullopt;
  long double total = 0;
  while (!text.empty()) {
    std::size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i++] - '0');
      digits = true;
    }
    if (i < text.size() && text[i] == '.') {
      long double scale = 0.1L;
      for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, scale /= 10) {
        value += (text[i] - '0') * scale;
        digits = true;
      }
    }
    // ".5s" and "1.s" pass, as one digit on either side of the point is enough; "." alone does
    // not.
    if (!digits) return std::nullopt;
    text.remove_prefix(i);
    long double unit = 0;
    // "ms" must be tried before "m", or "5ms" would be read as five minutes with an "s" left over.
    if (text.starts_with("ms")) {
      unit = 1e6L;
      text.remove_prefix(2);
    } else if (text.starts_with("s")) {
      unit = 1e9L;
      text.remove_prefix(1);
    } else if (text.starts_with("m")) {
      unit = 60e9L;
      text.remove_prefix(1);
    } else if (text.starts_with("h")) {
      unit = 3600e9L;
      text.remove_prefix(1);
    } else {
      return std::nullopt;
    }
    total += value * unit;
    // The bound lies just under the int64 maximum of about 9.22e18, so the final cast cannot
    // overflow; it drops any part of a nanosecond.
    if (total > 9.2e18L) return std::nullopt;
  }
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

}  // namespace quorvane::base
