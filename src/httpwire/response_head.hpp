// The head of an HTTP/1.x response as an intermediary reads it while it
// passes the bytes on (RFC 9112 sections 2, 4 and 5): the status line and
// the fields that frame the body are read, every other field line is only
// checked. Nothing is held but the start of the status line, the name of the
// field being read (up to 17 bytes) and the value of a Content-Length or
// Transfer-Encoding line (up to 4096 bytes), so a head costs the same memory
// however long its lines are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "httpwire/framing.hpp"
#include "httpwire/head_reader.hpp"

namespace quorvane::httpwire {

class ResponseHeadScanner {
 public:
  // A Content-Length or Transfer-Encoding value is held whole up to this.
  static constexpr std::size_t maxFramingValue = 4096;

  enum class Status : std::uint8_t {
    needMore,  // every byte given so far belongs to the head; it goes on
    done,      // the head ended (its empty line included)
    invalid,   // not a response head this reader accepts; error() says why
  };

  struct Step {
    Status status = Status::needMore;
    // Bytes of the input that belong to the head: all of them while
    // needMore; up to and including the empty line when done; when invalid,
    // some of those before the fault (how many depends on how the bytes
    // were cut: the fault itself does not).
    std::size_t consumed = 0;
  };

  // limit: bytes of a head, its status line to its empty line, line ends
  // included.
  explicit ResponseHeadScanner(std::size_t limit = maxPublicHead) : limit_(limit) {}

  // Reads the next bytes of the stream (any number, in any pieces); bytes
  // of earlier calls are not given again. Once the status is not needMore
  // the result stays the same (consumed 0) until reset().
  //
  // The grammar: lines end in LF with an optional CR before it; empty lines
  // before the status line are skipped; the status line is "HTTP/1.0" or
  // "HTTP/1.1", a space, a status code 100..599, then the end of the line or
  // a space and a reason phrase; a field line is a token name, a colon and
  // a value of visible characters, spaces, tabs and obs-text. Refused, with
  // these texts (of several faults, the first in the bytes is the one
  // reported, however the bytes were cut):
  //   "response head larger than N bytes"
  //   "malformed status line "..."" (the start of the line, quoted)
  //   "invalid byte in a response status line"
  //   "bare CR in a response head"          a CR not followed by LF
  //   "folded field line in a response head" obs-fold (RFC 9112 section 5.2:
  //                                          a gateway may not pass it on
  //                                          unchanged)
  //   "field line without a colon in a response head"
  //   "empty field name in a response head"
  //   "invalid byte in a response field name" (whitespace before the colon
  //                                          among them: RFC 9112 section 5.1)
  //   "invalid byte in a response field value"
  //   "Content-Length or Transfer-Encoding value longer than 4096 bytes"
  Step feed(std::string_view bytes);

  // Ready for the next head (after an interim response, say).
  void reset();

  // When done: the status code, the version's minor digit, the framing
  // fields (FramingFields::response gives the framing).
  int status() const { return status_; }
  int minor() const { return minor_; }
  const FramingFields& fields() const { return fields_; }
  const std::string& error() const { return error_; }

 private:
  enum class Phase : std::uint8_t { start, statusLine, lineStart, name, value, done, invalid };
  static constexpr std::size_t statusBytes = 13;  // "HTTP/1.1 200 "
  static constexpr std::size_t nameBytes = 17;    // "Transfer-Encoding"

  bool part(std::string_view s);  // a piece of the current line, without its line end
  bool endLine();
  bool statusLine();
  bool fail(std::string why);
  // Fails when s holds a byte no field value may hold: "bare CR ..." for a
  // CR, else `what`.
  bool badValueByte(std::string_view s, const char* what);

  std::size_t limit_;
  Phase phase_ = Phase::start;
  bool cr_ = false;              // the last byte given was a CR, not yet known to end a line
  bool framingLine_ = false;     // the field being read is Content-Length or Transfer-Encoding
  std::size_t size_ = 0;         // bytes of the head so far
  std::size_t lineSize_ = 0;     // bytes of line_ in use
  char line_[statusBytes] = {};  // the start of the status line
  char name_[nameBytes] = {};    // the field name, while it fits
  std::size_t nameSize_ = 0;     // its whole length
  std::string value_;            // a framing field's value
  int status_ = 0;
  int minor_ = 1;
  FramingFields fields_;
  std::string error_;
};

}  // namespace quorvane::httpwire
