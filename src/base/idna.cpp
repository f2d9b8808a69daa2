/*
 * Each function copies its view into a null-terminated string, calls libidn2 with its own flags,
 * and hands the return code and output pointer to idnaResult. That helper owns the library's
 * buffer from then on, so neither caller frees it.
 */
#include "base/idna.hpp"

#include <fmt/format.h>
#include <idn2.h>

#include <algorithm>

namespace quorvane::base {
namespace {

// libidn2's answer as a result; frees what it returned.
Result<std::string> idnaResult(int rc, char* out) {
  if (rc != IDN2_OK) {
    idn2_free(out);
    return fail(fmt::format("idna: {}", idn2_strerror(rc)));
  }
  // The copy must come before the free, as out points into libidn2's memory.
  std::string result(out);
  idn2_free(out);
  return result;
}

}  // namespace

Result<std::string> idnaToAsciiNonTransitional(std::string_view host) {
  // This shortcut skips the library altogether, so "Example.COM" keeps its capitals.
  if (std::ranges::all_of(host, [](char c) { return (c & 0x80) == 0; })) return std::string(host);
  std::string input(host);
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(input.c_str(), &out, IDN2_NONTRANSITIONAL);
  return idnaResult(rc, out);
}

Result<std::string> idnaLookupNfcStd3NonTransitional(std::string_view name) {
  std::string input(name);
  char* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()),
                          reinterpret_cast<uint8_t**>(&out),
                          IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL | IDN2_USE_STD3_ASCII_RULES);
  return idnaResult(rc, out);
}

}  // namespace quorvane::base
