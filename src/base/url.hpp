// URL references (RFC 3986) as this client parses and writes them: the server
// URL, the local URL, proxy URLs, WebSocket endpoints and request targets.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quorvane::base {

struct UserInfo {
  std::string username{};
  std::string password{};
  bool hasPassword = false;

  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

struct Url {
  std::string scheme{};            // lower-cased
  std::string opaque{};            // "mailto:x" form: everything after "scheme:"
  std::optional<UserInfo> user{};  // decoded user information, when "@" was present
  std::string host{};              // "name", "name:port", "[v6]" or "[v6]:port"
  bool omitHost = false;           // "scheme:/path": no authority was written
  std::string path{};              // decoded path
  std::string rawPath{};           // the path as written, when it is a valid encoding
                                   // that differs from the default one
  bool forceQuery = false;         // a "?" was present with an empty query
  std::string rawQuery{};          // the query as written, without "?"
  std::string fragment{};          // decoded fragment
  std::string rawFragment{};       // the fragment as written, when it differs

  // Host without port and without IPv6 brackets.
  std::string hostname() const;
  // The port digits after the host, or "".
  std::string port() const;
  // The path as it goes on the wire: rawPath when it is a valid encoding of
  // path, else path escaped.
  std::string escapedPath() const;
  std::string escapedFragment() const;
  // Path and query for an HTTP request line ("/" when the path is empty).
  std::string requestUri() const;
  // The URL as text again.
  std::string toString() const;
  // The URL as text with the password replaced by "xxxxx" (for messages).
  std::string redacted() const;

  friend bool operator==(const Url&, const Url&) = default;
};

// Parses an absolute URL or a relative reference. Errors read
// `parse "TEXT": REASON`, the text quoted like %q.
Result<Url> parseUrl(std::string_view text);

// Parses the target of an HTTP request line: an absolute URL or an absolute
// path ("*" is accepted as a path); no fragment is split off.
Result<Url> parseRequestUri(std::string_view text);

// Decoded query pairs: key -> values in the order they appeared.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// Splits a query at "&", each piece at its first "="; "+" decodes as a space
// and "%XX" as that byte. Pieces holding ";" or a malformed escape are dropped
// and reported through the error (the successfully parsed pairs are still
// returned in `values`).
struct ParsedQuery {
  QueryValues values;
  std::optional<Error> firstError;
};
ParsedQuery parseQuery(std::string_view rawQuery);

// Form encoding: keys sorted by bytes, values in order, "k=v" joined by "&";
// letters, digits and "-_.~" stay, space becomes "+", all else %XX upper-case.
std::string encodeQuery(const QueryValues& values);

enum class EscapeMode { path, pathSegment, host, zone, userPassword, queryComponent, fragment };
std::string escape(std::string_view s, EscapeMode mode);
Result<std::string> unescape(std::string_view s, EscapeMode mode);

inline std::string queryEscape(std::string_view s) { return escape(s, EscapeMode::queryComponent); }

// Splits "host:port" ("[v6]:port" too). Errors contain "missing port in
// address" or "too many colons in address".
struct HostPort {
  std::string host{};
  std::string port{};
};
Result<HostPort> splitHostPort(std::string_view hostport);

// The URL as typed, for a log line: the value of every `token` query
// parameter (a relay's client token) replaced by "xxxxx", so no secret
// reaches the log. Everything else stays as it was.
std::string redactTokens(std::string_view url);
// Joins host and port, bracketing a host that contains ":".
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace quorvane::base
