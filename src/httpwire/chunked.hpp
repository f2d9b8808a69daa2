// The chunked transfer coding (RFC 9112 section 7.1): a decoder, and a
// scanner that only finds where a body ends. Pure: the caller feeds the
// bytes it holds and learns how many belong to the body; nothing beyond the
// end of the body is consumed.
//
// Limits, all against input the network controls: a chunk-size line must fit
// into 4096 bytes ("header line too long"); the non-data overhead may not run
// more than 16 KiB ahead of the data ("chunked encoding contains too much
// non-data"); the trailer section must fit into 4096 bytes ("http:
// suspiciously long trailer after chunked body"). Chunk extensions are
// skipped; trailer field lines are checked by FieldParser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "httpwire/header.hpp"

namespace quorvane::httpwire {

class ChunkedDecoder {
 public:
  static constexpr std::size_t maxLineBytes = 4096;     // a chunk-size line with its line end stays below
  static constexpr std::size_t maxTrailerBytes = 4096;  // the whole trailer section
  static constexpr std::int64_t maxExcess = 16 * 1024;

  struct Step {
    std::size_t consumed = 0;  // input bytes used
    std::size_t produced = 0;  // data bytes written to out
    bool done = false;         // the body and its trailer section are complete
  };

  // trailer: the declared trailer names. When it names any, the fields of the
  // trailer section are stored into it (declared or not); otherwise they are
  // read and dropped. May be null.
  explicit ChunkedDecoder(Header* trailer = nullptr);

  // Decodes from in into out. Stops when in is used up, out is full, or the
  // body is complete. Once it failed or is done it must not be called again.
  base::Result<Step> decode(std::string_view in, std::span<char> out);

  // The input ended before the body was complete.
  static base::Error truncated() { return base::Error("unexpected EOF"); }

  bool done() const { return state_ == State::done; }

 private:
  friend class ChunkedScanner;
  enum class State { sizeLine, data, dataEnd, trailer, done };

  // decode(), or with skip the same without copying: data bytes are
  // consumed and out is not used.
  base::Result<Step> run(std::string_view in, std::span<char> out, bool skip);

  base::Status chunkSizeLine(std::string_view line);
  base::Status trailerSection();

  Header* trailer_;
  bool keepTrailer_;
  State state_ = State::sizeLine;
  std::string line_;       // the chunk-size line or trailer section being received
  std::size_t scan_ = 0;   // start of the trailer line not yet complete
  std::uint64_t left_ = 0; // data bytes left in the current chunk
  std::int64_t excess_ = 0;
};

// Where a chunked body ends, for an intermediary that passes the body on as
// it came: the decoder's grammar, limits and error texts, without copying or
// holding the data (a chunk's data costs the same however large it is; only
// a chunk-size line and the trailer section, each at most 4096 bytes, are
// held while they arrive).
class ChunkedScanner {
 public:
  struct Step {
    std::size_t consumed = 0;  // bytes of the input that belong to the body
    bool done = false;         // the body, trailer section included, ends there
  };

  // Reads in, the next bytes of the body (any number, in any pieces): all of
  // them are consumed unless the body ends among them, then those up to the
  // end of the trailer section (its empty line included). An error is the
  // decoder's text ("invalid byte in chunk length", ...). Once it failed or
  // is done it must not be called again; ChunkedDecoder::truncated() is the
  // error for a stream that ends before done.
  base::Result<Step> scan(std::string_view in);

  bool done() const { return decoder_.done(); }

 private:
  ChunkedDecoder decoder_;  // used with no trailer fields kept and no output
};

}  // namespace quorvane::httpwire
