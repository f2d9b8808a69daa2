#include "base/http_syntax.hpp"

namespace quorvane::base {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

bool parseHttpVersion(std::string_view v, int& major, int& minor) {
  // The length test runs first, so indexes 5 to 7 exist; on failure major and minor keep their old
  // values.
  if (v.size() != 8 || !v.starts_with("HTTP/") || v[6] != '.') return false;
  if (!isDigit(v[5]) || !isDigit(v[7])) return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

bool isHttpVersionUpTo3Digits(std::string_view v) {
  if (!v.starts_with("HTTP/")) return false;
  v.remove_prefix(5);
  auto dot = v.find('.');
  // "HTTP/1.1" leaves "1.1" with dot at 1; ".1" and "1." fail here. A second dot fails the digit
  // loop, which exempts only the first.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == v.size()) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != dot && !isDigit(v[i])) return false;
  }
  return dot <= 3 && v.size() - dot - 1 <= 3;
}

}  // namespace quorvane::base
