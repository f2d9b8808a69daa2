/*
 * Runs one message at a time through zlib's raw deflate and back, in pieces as large as the
 * caller's buffers. Position and history live in z_ between calls, while the input and output
 * pointers are set afresh on each call. reset() drops that history and must come before each new
 * message, or back-references would reach into the previous one.
 */
#include "ws/deflate.hpp"

#include <algorithm>
#include <cstdlib>

namespace quorvane::ws {

Deflater::Deflater() {
  // Negative window bits select raw deflate without zlib header or checksum; 15 gives a 32 KiB
  // window.
  if (deflateInit2_(&z_, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                    static_cast<int>(sizeof(z_stream))) != Z_OK) {
    std::abort();
  }
}

Deflater::~Deflater() { deflateEnd(&z_); }

void Deflater::reset() { deflateReset(&z_); }

std::size_t Deflater::compress(std::span<const std::uint8_t>& in, std::span<std::uint8_t> out) {
  // zlib counts input in a uInt, so a larger span is fed at most 1 GiB per call.
  std::size_t given = std::min<std::size_t>(in.size(), 1u << 30);
  z_.next_in = const_cast<Bytef*>(in.data());
  z_.avail_in = static_cast<uInt>(given);
  z_.next_out = out.data();
  z_.avail_out = static_cast<uInt>(out.size());
  // With input left over, a later call goes on from where this one stopped;
  // the sync flush then only completes with the last piece.
  deflate(&z_, given == in.size() ? Z_SYNC_FLUSH : Z_NO_FLUSH);
  in = in.subspan(given - z_.avail_in);
  return out.size() - z_.avail_out;
}

Inflater::Inflater() {
  if (inflateInit2_(&z_, -15, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK) std::abort();
}

Inflater::~Inflater() { inflateEnd(&z_); }

void Inflater::reset() { inflateReset(&z_); }

Inflater::Step Inflater::inflate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  z_.next_in = const_cast<Bytef*>(in.data());
  z_.avail_in = static_cast<uInt>(in.size());
  z_.next_out = out.data();
  z_.avail_out = static_cast<uInt>(out.size());
  int r = ::inflate(&z_, Z_SYNC_FLUSH);
  Step s;
  s.consumed = in.size() - z_.avail_in;
  s.produced = out.size() - z_.avail_out;
  s.end = r == Z_STREAM_END;
  // Z_BUF_ERROR is left out: it only means no progress without more input or room.
  s.error = r == Z_DATA_ERROR || r == Z_NEED_DICT || r == Z_MEM_ERROR || r == Z_STREAM_ERROR;
  return s;
}

}  // namespace quorvane::ws
