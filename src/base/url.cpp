/*
 * Parses URL text into Url fields, writes it back as text, and handles query strings, host:port
 * pairs and token masking. Parsing peels the text from the outside in: fragment, scheme, query,
 * authority, then path. Delimiters are found before percent-decoding, so an encoded delimiter
 * stays data. The per-byte rules sit in compile-time tables shared by escape, unescape and
 * validEncoded. The decoded path and fragment may carry their original spelling beside them, which
 * the escaped getters use while it still decodes to the same value. Errors rise through Result or
 * Status, and the two parse entry points add the quoted input.
 */
#include "base/url.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"

namespace quorvane::base {
namespace {

constexpr char upperHex[] = "0123456789ABCDEF";

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The final 0 also stands for a byte that is not a hex digit, so callers must test with isHex
// first; unescape does so before it decodes.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

constexpr bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

constexpr bool inSet(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// Whether byte c must be percent-encoded in the given part of a URL
// (RFC 3986 sections 2.2, 2.3, 3.2, 3.3, 3.4, 4.1).
constexpr bool escapeRule(char c, EscapeMode mode) {
  if (isAlnum(c)) return false;
  // reg-name sub-delims, plus ":" and "[]" because the host field carries the
  // port and IPv6 brackets, plus the few bytes that cannot be percent-encoded
  // in a host anyway.
  if ((mode == EscapeMode::host || mode == EscapeMode::zone) && inSet(c, "!$&'()*+,;=:[]<>\"")) {
    return false;
  }
  if (inSet(c, "-_.~")) return false;  // unreserved marks
  // For host and zone, "$&+,:;=" have already returned false above. What is left of this set ("/",
  // "?", "@") takes the default branch and ends at the final return true, since those bytes would
  // end or split the authority.
  if (inSet(c, "$&+,/:;=?@")) {        // reserved
    switch (mode) {
      case EscapeMode::path:
        // The query starts at the first "?", so a literal one in a path must be escaped; the other
        // reserved bytes can stay.
        return c == '?';
      case EscapeMode::pathSegment:
        // One segment also escapes "/", or its content would split into two segments.
        return inSet(c, "/;,?");
      case EscapeMode::userPassword:
        return inSet(c, "@/?:");
      case EscapeMode::queryComponent:
        return true;
      case EscapeMode::fragment:
        return false;
      default:
        break;
    }
  }
  // A fragment keeps a few more sub-delims as they are.
  if (mode == EscapeMode::fragment && inSet(c, "!()*")) return false;
  // What arrives here is escaped: space, "%", "#", control bytes and non-ASCII bytes among them.
  // Escaping "%" itself is what lets escaped text decode back to the same bytes.
  return true;
}

// escapeRule for every byte and mode, and whether a byte may stand in an
// already encoded part (see validEncoded), worked out once at compile time:
// URLs are escaped and checked for every request that is forwarded.
constexpr int escapeModes = static_cast<int>(EscapeMode::fragment) + 1;
// Both tables are indexed by the enumerator's number, then by the byte as 0 to 255. The row count
// comes from EscapeMode::fragment, so that must stay the last enumerator.
struct EscapeTables {
  bool escape[escapeModes][256] = {};
  bool encodedOk[escapeModes][256] = {};
};
constexpr EscapeTables makeEscapeTables() {
  EscapeTables t;
  for (int m = 0; m < escapeModes; ++m) {
    for (int b = 0; b < 256; ++b) {
      auto c = static_cast<char>(b);
      t.escape[m][b] = escapeRule(c, static_cast<EscapeMode>(m));
      // This is wider than "needs no escape": for a path, "[" would be escaped by default, yet is
      // accepted when already written. "?" is in neither group and is refused. "%" passes without
      // a look at its digits; unescape checks those.
      t.encodedOk[m][b] = inSet(c, "!$&'()*+,;=:@[]%") || !t.escape[m][b];
    }
  }
  return t;
}
constexpr EscapeTables escapeTables = makeEscapeTables();

bool shouldEscape(char c, EscapeMode mode) {
  // The cast to unsigned char matters where char is signed: byte 0xC3 would otherwise become a
  // negative index.
  return escapeTables.escape[static_cast<int>(mode)][static_cast<unsigned char>(c)];
}

Error escapeError(std::string_view s) { return Error("invalid URL escape " + quote(s)); }

bool hasControlByte(std::string_view s) {
  return std::ranges::any_of(s, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// Whether s only holds bytes that may stand unescaped in its part, so that it
// can be written out as it is: pchar (RFC 3986 appendix A), plus "[]" that
// browsers leave alone, plus "%" of the escapes.
bool validEncoded(std::string_view s, EscapeMode mode) {
  const bool* ok = escapeTables.encodedOk[static_cast<int>(mode)];
  return std::ranges::all_of(s, [ok](char c) { return ok[static_cast<unsigned char>(c)]; });
}

// ":digits" or nothing.
bool validOptionalPort(std::string_view port) {
  // Both no port and a bare ":" pass, the latter because all_of is true for an empty range. The
  // text must include its colon, so "80" alone is refused.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::ranges::all_of(port.substr(1), [](char c) { return c >= '0' && c <= '9'; });
}

bool validUserinfo(std::string_view s) {
  // "%" is let through here and its digits are checked when the name and password are unescaped.
  // "@" may appear because the authority is split at its last "@".
  return std::ranges::all_of(s,
                             [](char c) { return isAlnum(c) || inSet(c, "-._:~!$&'()*+,;=%@"); });
}

// Splits a leading "scheme:" off. A text whose first ":" comes after a byte
// that cannot stand in a scheme has no scheme.
Result<std::pair<std::string, std::string_view>> getScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must start with a letter, so "1a:b" is returned whole with an empty scheme, not
      // as an error.
      if (i == 0) return std::pair{std::string(), raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      // The scheme is copied but the rest is a view into raw, which must outlive it.
      // "localhost:8080" splits into "localhost" and "8080", since nothing here tells a host name
      // from a scheme.
      return std::pair{std::string(raw.substr(0, i)), raw.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string(), raw};
}

// The host of an authority: a name or address with an optional ":port", or an
// IP literal in brackets (RFC 3986 3.2.2) with an RFC 6874 zone ("%25zone").
Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort))
      return fail(fmt::format("invalid port {} after host", quote(colonPort)));
    // The zone has looser escape rules than the address, so the literal is decoded in three parts.
    // "[fe80::1%25en0]:80" becomes "[fe80::1", "%en0" and "]:80", joined as "[fe80::1%en0]:80".
    // Url::toString turns the bare "%" back into "%25".
    auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), EscapeMode::host);
      if (!h1) return fail(h1.error());
      auto h2 = unescape(host.substr(zone, close - zone), EscapeMode::zone);
      if (!h2) return fail(h2.error());
      auto h3 = unescape(host.substr(close), EscapeMode::host);
      if (!h3) return fail(h3.error());
      return *h1 + *h2 + *h3;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort))
      return fail(fmt::format("invalid port {} after host", quote(colonPort)));
  }
  return unescape(host, EscapeMode::host);
}

Status parseAuthority(std::string_view authority, Url& u) {
  auto at = authority.rfind('@');
  // The host is parsed before the user information, so when both are bad the host error is the one
  // reported.
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return fail(host.error());
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view info = authority.substr(0, at);
  if (!validUserinfo(info)) return fail("net/url: invalid userinfo");
  UserInfo user;
  // The first colon ends the name and later ones belong to the password: "u:a:b" gives "u" and
  // "a:b". Without a colon, substr(0, npos) takes the whole text as the name.
  auto colon = info.find(':');
  auto name = unescape(info.substr(0, colon), EscapeMode::userPassword);
  if (!name) return fail(name.error());
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = unescape(info.substr(colon + 1), EscapeMode::userPassword);
    if (!password) return fail(password.error());
    user.password = std::move(*password);
    // Keeps "u:@h" (empty password) apart from "u@h" (none), so that toString can write the colon
    // back.
    user.hasPassword = true;
  }
  u.user = std::move(user);
  return {};
}

// Sets path and, when the text as written is a valid encoding that differs
// from the default one, rawPath.
Status setPath(Url& u, std::string_view p) {
  auto path = unescape(p, EscapeMode::path);
  if (!path) return fail(path.error());
  u.path = std::move(*path);
  // "/a%2Fb" decodes to "/a/b", whose default encoding differs from the input, so the original is
  // kept in rawPath. "/a%20b" re-encodes to itself and leaves rawPath empty. A literal space fails
  // validEncoded, so "/a b" is later written in its default form.
  if (escape(u.path, EscapeMode::path) != p && validEncoded(p, EscapeMode::path)) u.rawPath = p;
  return {};
}

Status setFragment(Url& u, std::string_view f) {
  auto frag = unescape(f, EscapeMode::fragment);
  if (!frag) return fail(frag.error());
  u.fragment = std::move(*frag);
  // Same rule as setPath: "a%21" decodes to "a!", which escapes to "a!", so the written form is
  // remembered.
  if (escape(u.fragment, EscapeMode::fragment) != f && validEncoded(f, EscapeMode::fragment)) {
    u.rawFragment = f;
  }
  return {};
}

Result<Url> parseReference(std::string_view raw, bool viaRequest) {
  if (hasControlByte(raw)) return fail("net/url: invalid control character in URL");
  if (raw.empty() && viaRequest) return fail("empty url");
  Url u;
  // "*" returns before the path rules, which would refuse it in a request for having no leading
  // slash.
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto scheme = getScheme(raw);
  if (!scheme) return fail(scheme.error());
  u.scheme = std::move(scheme->first);
  std::ranges::transform(u.scheme, u.scheme.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  std::string_view rest = scheme->second;

  if (rest.ends_with('?') && std::ranges::count(rest, '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    // The query is already cut off here, so opaque holds just the part before "?".
    // "localhost:8080" ends here too, with opaque "8080".
    if (!u.scheme.empty()) {
      // A rootless path after a scheme ("mailto:x@y") is kept opaque.
      u.opaque = rest;
      return u;
    }
    if (viaRequest) return fail("invalid URI for request");
    // A relative-path reference cannot have a colon in its first segment
    // (RFC 3986 section 4.2): it would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.scheme.empty() || (!viaRequest && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = parseAuthority(authority, u); !st) return fail(st.error());
  } else if (!u.scheme.empty() && rest.starts_with('/')) {
    u.omitHost = true;
  }
  if (auto st = setPath(u, rest); !st) return fail(st.error());
  return u;
}

Error parseError(std::string_view text, const Error& inner) {
  return Error(fmt::format("parse {}: {}", quote(text), inner.text()));
}

// Unescapes one query key or value; "+" is a space.
Result<std::string> queryUnescape(std::string_view s) {
  return unescape(s, EscapeMode::queryComponent);
}

}  // namespace

// Encodes byte by byte, so a multi-byte UTF-8 character becomes several escapes. Input that
// already holds escapes is encoded again: "%20" turns into "%2520".
std::string escape(std::string_view s, EscapeMode mode) {
  const bool* esc = escapeTables.escape[static_cast<int>(mode)];
  auto clean = std::ranges::find_if(s, [esc](char c) { return esc[static_cast<unsigned char>(c)]; });
  if (clean == s.end()) return std::string(s);  // the usual case: nothing to escape
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    // This test must precede shouldEscape, which is also true for a space and would give "%20" in
    // a query.
    if (c == ' ' && mode == EscapeMode::queryComponent) {
      out += '+';
    } else if (shouldEscape(c, mode)) {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      // The high half of the byte comes first: "/" is 0x2F, written as "%2F".
      out += upperHex[b >> 4];
      out += upperHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// Works in two passes: the first validates without output, and the second decodes with no checks
// of its own because the first has proved that two hex digits follow each "%".
Result<std::string> unescape(std::string_view s, EscapeMode mode) {
  // Check every escape first, so that errors name the first bad one.
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      // An escape cut short at the end is an error as well; substr clips, so "ab%4" reports "%4".
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return fail(escapeError(s.substr(i, 3)));
      }
      std::string_view esc = s.substr(i, 3);
      // RFC 3986: a host may percent-encode only non-ASCII bytes; RFC 6874
      // adds "%25" for the zone separator.
      if (mode == EscapeMode::host && unhex(s[i + 1]) < 8 && esc != "%25")
        return fail(escapeError(esc));
      if (mode == EscapeMode::zone) {
        // A zone may escape anything it could also write directly (and a
        // space, which some systems put there).
        auto v = static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        // In a zone "%41" passes, as "A" could stand there directly, but "%2F" is refused because
        // "/" could not.
        if (esc != "%25" && v != ' ' && shouldEscape(v, EscapeMode::host))
          return fail(escapeError(esc));
      }
      i += 3;
      continue;
    }
    // Unescaped non-ASCII bytes are let through; only ASCII bytes are held to the host rules, so a
    // literal space or "/" fails.
    if ((mode == EscapeMode::host || mode == EscapeMode::zone) &&
        static_cast<unsigned char>(s[i]) < 0x80 && shouldEscape(s[i], mode)) {
      return fail("invalid character " + quote(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  std::string out;
  // Decoding never lengthens the text, so this one reservation is enough.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      // Skips the two digits; the loop's own increment steps past the third byte.
      i += 2;
    } else if (s[i] == '+' && mode == EscapeMode::queryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

Result<Url> parseUrl(std::string_view text) {
  auto hash = text.find('#');
  std::string_view main = text.substr(0, hash);
  // Control bytes are refused anywhere, the fragment included.
  if (hash != std::string_view::npos && hasControlByte(text)) {
    return fail(parseError(text, Error("net/url: invalid control character in URL")));
  }
  auto u = parseReference(main, false);
  if (!u) return fail(parseError(main, u.error()));
  // A lone trailing "#" leaves the fragment empty, so toString does not write it back.
  if (hash == std::string_view::npos || hash + 1 == text.size()) return u;
  if (auto st = setFragment(*u, text.substr(hash + 1)); !st)
    return fail(parseError(text, st.error()));
  return u;
}

Result<Url> parseRequestUri(std::string_view text) {
  // Since no fragment is split off, "/a#b" gives the path "/a#b", which goes out as "/a%23b".
  auto u = parseReference(text, true);
  if (!u) return fail(parseError(text, u.error()));
  return u;
}

std::string Url::hostname() const {
  std::string_view h = host;
  // The last colon counts as a port separator only when digits or nothing follow. "[::1]:80" loses
  // ":80", whereas in "[::1]" the tail ":1]" is no port and stays; the brackets are then stripped,
  // giving "::1" both times.
  if (auto colon = h.rfind(':');
      colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string Url::port() const {
  std::string_view h = host;
  if (auto colon = h.rfind(':');
      colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    // "h:" and "h" both give an empty string here.
    return std::string(h.substr(colon + 1));
  }
  return {};
}

std::string Url::escapedPath() const {
  // The fields are public, so path may have changed since parsing. Decoding rawPath and comparing
  // keeps a stale spelling from being sent in place of the current path.
  if (!rawPath.empty() && validEncoded(rawPath, EscapeMode::path)) {
    auto p = unescape(rawPath, EscapeMode::path);
    if (p && *p == path) return rawPath;
  }
  // The default encoding would turn "*" into "%2A", which is no longer the special request target.
  if (path == "*") return "*";
  return escape(path, EscapeMode::path);
}

std::string Url::escapedFragment() const {
  if (!rawFragment.empty() && validEncoded(rawFragment, EscapeMode::fragment)) {
    auto f = unescape(rawFragment, EscapeMode::fragment);
    if (f && *f == fragment) return rawFragment;
  }
  return escape(fragment, EscapeMode::fragment);
}

std::string Url::requestUri() const {
  std::string result = opaque;
  if (result.empty()) {
    result = escapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    // An opaque text starting with "//" gets its scheme back, making an absolute target; other
    // opaque texts go out without one. The fragment is left out in each case.
    result = scheme + ":" + result;
  }
  if (forceQuery || !rawQuery.empty()) {
    result += '?';
    result += rawQuery;
  }
  return result;
}

std::string Url::toString() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if ((!scheme.empty() || !host.empty() || user) && !(omitHost && host.empty() && !user)) {
      // With a scheme but no user, host or path, "//" is skipped and just "http:" is written.
      if (!host.empty() || !path.empty() || user) out += "//";
      if (user) {
        // This mode escapes "@", ":", "/" and "?", so the name and password split at the same
        // places when the text is parsed again.
        out += escape(user->username, EscapeMode::userPassword);
        if (user->hasPassword) {
          out += ':';
          out += escape(user->password, EscapeMode::userPassword);
        }
        out += '@';
      }
      out += escape(host, EscapeMode::host);
    }
    std::string p = escapedPath();
    // A path set without a leading slash would run into the host: "h" and "a" must give "//h/a",
    // not "//ha".
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // A first segment with a colon would read as a scheme (RFC 3986
      // section 4.2): prefix it with a dot segment.
      if (std::string_view(p).substr(0, p.find('/')).find(':') != std::string_view::npos)
        out += "./";
    }
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  if (!fragment.empty()) {
    out += '#';
    out += escapedFragment();
  }
  return out;
}

std::string Url::redacted() const {
  if (!user || !user->hasPassword) return toString();
  // The mask is put into a copy, so this Url keeps its real password. A URL without a password,
  // even with a user name, is written as it is.
  Url copy = *this;
  copy.user->password = "xxxxx";
  return copy.toString();
}

ParsedQuery parseQuery(std::string_view rawQuery) {
  ParsedQuery out;
  auto note = [&out](Error e) {
    // Later errors are dropped, but parsing goes on so that good pairs after a bad one still
    // arrive.
    if (!out.firstError) out.firstError = std::move(e);
  };
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    std::string_view piece = rawQuery.substr(0, amp);
    // The piece is removed before any check, so each continue below moves on and the loop ends.
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (piece.find(';') != std::string_view::npos) {
      note(Error("invalid semicolon separator in query"));
      continue;
    }
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    auto key = queryUnescape(piece.substr(0, eq));
    if (!key) {
      note(key.error());
      continue;
    }
    auto value =
        queryUnescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!value) {
      note(value.error());
      continue;
    }
    // Repeated keys append. "a=1&&b;c&a=2&d" gives a: "1", "2" and d: "", skips the empty piece,
    // and reports the semicolon.
    out.values[std::move(*key)].push_back(std::move(*value));
  }
  return out;
}

std::string encodeQuery(const QueryValues& values) {
  // std::map orders std::string keys by unsigned byte value.
  std::string out;
  for (const auto& [key, vs] : values) {
    std::string k = queryEscape(key);
    for (const auto& v : vs) {
      // Each pair writes at least "=", so a non-empty out means a pair came before, even when its
      // key and value were empty. A key with no values writes nothing.
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += queryEscape(v);
    }
  }
  return out;
}

Result<HostPort> splitHostPort(std::string_view hostport) {
  auto addrError = [hostport](std::string_view why) {
    return fail(fmt::format("address {}: {}", hostport, why));
  };
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return addrError("missing port in address");
  HostPort out;
  // j and k are where the search for stray brackets starts. They stay 0 without brackets;
  // otherwise j skips the opening "[" and k skips the closing "]".
  std::size_t j = 0;
  std::size_t k = 0;
  if (hostport[0] == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return addrError("missing ']' in address");
    if (end + 1 == hostport.size()) return addrError("missing port in address");
    // The last colon must directly follow "]". "[::1]:80:90" has a later one and reports too many
    // colons; in "[::1]80" the last colon is inside the brackets, so the port is missing.
    if (end + 1 != colon) {
      if (hostport[end + 1] == ':') return addrError("too many colons in address");
      return addrError("missing port in address");
    }
    out.host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    out.host = hostport.substr(0, colon);
    if (out.host.find(':') != std::string::npos) return addrError("too many colons in address");
  }
  if (hostport.substr(j).find('[') != std::string_view::npos)
    return addrError("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos)
    return addrError("unexpected ']' in address");
  // The port is neither required to be non-empty nor numeric: "h:" gives "" and "h:http" gives
  // "http".
  out.port = hostport.substr(colon + 1);
  return out;
}

// Expects a host without brackets, as splitHostPort returns it: "::1" and "80" give "[::1]:80".
std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string redactTokens(std::string_view url) {
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::size_t end = url.find('#', q);
  if (end == std::string_view::npos) end = url.size();
  std::string out(url.substr(0, q + 1));
  std::string_view query = url.substr(q + 1, end - q - 1);
  // The separator depends on the first flag, not on out being empty, so empty parameters survive:
  // "a&&b" and a trailing "&" come out unchanged.
  for (bool first = true; ; first = false) {
    const std::size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    if (!first) out += '&';
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && param.substr(0, eq) == "token") {
      out.append(param.substr(0, eq + 1)).append("xxxxx");
    } else {
      out.append(param);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // Without a fragment, end equals the size and substr returns an empty view.
  out.append(url.substr(end));
  return out;
}

}  // namespace quorvane::base
