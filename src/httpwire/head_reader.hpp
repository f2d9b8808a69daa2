// A request head as a server reads it before it decides where the request
// goes (RFC 9112 sections 2, 3, 5 and 6): found in the bytes read so far,
// bounded in size, and parsed only as far as routing and framing need. The
// caller keeps the bytes themselves, so the head can be passed on exactly as
// it came; nothing after the head is looked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "httpwire/framing.hpp"
#include "httpwire/header.hpp"

namespace quorvane::httpwire {

// Bound on a head, request line to the empty line, line ends included.
inline constexpr std::size_t maxPublicHead = 64 * 1024;

struct RequestHead {
  std::string method;
  std::string target;  // the request target as received
  // Where the target's path and query begin (targetPathAndQuery): 0 in
  // origin form, after the authority in absolute form, the target's size
  // in authority and asterisk form.
  std::size_t pathAt = 0;
  int major = 1;
  int minor = 1;     // HTTP/1.0 or HTTP/1.1
  std::string host;  // the authority of an absolute-form (or CONNECT) target if
                     // there is one, else the Host field; as written
  Header fields;     // every field line, Host included, names in canonical form
                     // (empty with Fields::none)
  Framing framing;   // how its body is delimited: none, length or chunked
  bool upgrade = false;  // it asks for an upgrade (FramingFields::upgrade)

  // What the framing of its response depends on.
  RequestKind kind() const { return {method == "HEAD", method == "CONNECT", upgrade}; }
};

// Incremental: each call to feed() looks at everything read from the
// connection so far, that is the bytes of the previous call with more behind
// them, and only scans what is new. Lines end in LF with an optional CR
// before it; empty lines before the request line are skipped.
class HeadReader {
 public:
  enum class Status : std::uint8_t {
    needMore,   // no complete head yet
    done,       // head() holds the head; headSize() its length
    tooLarge,   // no end of head within the limit (a server answers 431)
    malformed,  // not an HTTP/1.x request head, or one whose body cannot be
                // delimited (FramingFields): a server answers 400; error()
                // says why
  };

  // Which fields head().fields keeps: all of them, or none. Either way
  // every field line is checked, and Host and the framing are found; with
  // none, the lines of the usual kind are checked where they lie, without
  // being copied. Field names are tokens: whitespace before a colon, or an
  // empty name, is malformed (RFC 9112 section 5.1).
  enum class Fields : std::uint8_t { all, none };

  explicit HeadReader(std::size_t limit = maxPublicHead, Fields keep = Fields::all);

  // Once the result is not needMore it stays the same, whatever follows.
  Status feed(std::string_view bytes);

  // Ready for the next head, as if new; the storage of head()'s strings is
  // kept, so that a reader used for every request of a connection does not
  // allocate for each.
  void reset();

  Status status() const { return status_; }
  // Bytes of the head, its empty line included (when done).
  std::size_t headSize() const { return headSize_; }
  const RequestHead& head() const { return head_; }
  // Why the head was refused: one line of English (tooLarge, malformed);
  // what it quotes of the head is escaped and cut short (base::quoteCut),
  // so it holds no CR or LF and little of the head.
  const std::string& error() const { return error_; }

 private:
  enum class Quick : std::uint8_t { more, ended, unusual };

  bool line(std::string_view text);  // false once done or malformed
  bool requestLine(std::string_view text);
  Quick quickField(std::string_view text);
  void startFields();
  void finish();
  void finishHead(std::size_t hosts, std::string& field);
  bool fail(std::string why);

  std::size_t limit_;
  Status status_ = Status::needMore;
  std::size_t lineStart_ = 0;  // where the line being received starts
  std::size_t scanned_ = 0;    // bytes searched for a line end
  std::size_t headSize_ = 0;
  bool inFields_ = false;
  bool keepFields_;
  // Fields::none, and every field line so far of the usual kind. The first
  // line that is not (a continuation, a name that is not a token, a byte
  // not allowed in a value) sends the whole field section, from
  // fieldsStart_, through the FieldParser, which gives every head the same
  // result in both modes.
  bool quick_;
  std::size_t fieldsStart_ = 0;
  std::size_t hosts_ = 0;  // Host fields met by the quick scan
  std::string host_;       // the first one's value
  FramingFields framing_;
  FieldParser fields_;
  RequestHead head_;
  std::string error_;
};

// A host as routing compares it: ASCII letters lower-cased, the port removed,
// one trailing dot removed, and an IPv6 literal without its brackets
// ("[::1]:8080" -> "::1", "Demo.Example.:443" -> "demo.example").
std::string normalizeHost(std::string_view host);
// The same, written into out (its storage reused).
void normalizeHost(std::string_view host, std::string& out);

// The path and query of a request target (RFC 9112 section 3.2): the target
// itself in origin form ("/p?q"), what follows the authority in absolute
// form ("http://h:8080/p?q" gives "/p?q", "http://h?q" gives "?q", "http://h"
// nothing), and nothing in authority and asterisk form.
std::string_view targetPathAndQuery(std::string_view target);

}  // namespace quorvane::httpwire
