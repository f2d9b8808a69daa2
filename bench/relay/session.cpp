/*
 * Runs one end of a Yamux session over a WebSocket connection and copies bytes between its streams
 * and TCP sockets. Input goes from readWs through the WebSocket and Yamux parsers, which keep
 * their progress in members because a header or payload may be split across reads; payload is
 * buffered per stream and flushTcp writes it out. In the other direction pumpTcp turns socket data
 * into Data frames in one of two output buffers, and flush sends that buffer while new output
 * fills the other. Send windows and the output backlog pause TCP reads. Handlers hold shared
 * pointers and test closed_ and gone before touching state.
 */
#include "session.hpp"

#include <algorithm>
#include <cstdio>
#include <random>

namespace quorvane::bench {
namespace {

constexpr std::size_t wsReadSize = 256 * 1024;
constexpr std::size_t wsClientFrameMax = 4096;  // payload per frame written as WebSocket client
constexpr std::size_t serverFrameReserve = 10;  // room for the longest unmasked frame header

// Both codes mean that a non-blocking socket has to be waited for, so callers arm a wait instead
// of resetting the stream.
bool wouldBlock(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

// The opener role makes this the WebSocket server end, which expects masked input and sends
// unmasked frames. The other role first swallows one message before it parses Yamux. The mask
// generator's seed has its lowest bit forced to 1 because a xorshift state of zero would stay zero
// for good.
Session::Session(asio::ip::tcp::socket ws, SessionOptions opts)
    : ws_(std::move(ws)),
      opts_(std::move(opts)),
      server_(opts_.role == Role::opener),
      rbuf_(new char[wsReadSize]),
      awaitFirstMessage_(!server_),
      maskState_(std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32) | 1),
      scratch_(new char[opts_.tcpReadChunk]) {
  asio::error_code ec;
  ws_.set_option(asio::ip::tcp::no_delay(true), ec);
}

Session::~Session() = default;

void Session::log(const std::string& line) const {
  if (!opts_.quiet) std::fprintf(stderr, "%s: %s\n", server_ ? "bench-relay" : "bench-stub", line.c_str());
}

// Bytes that arrived behind the HTTP upgrade request have to be parsed before the first socket
// read, or the stream of frames would lose its beginning. Parsing them can already end the
// session, hence the check before reading.
void Session::start(std::span<const char> pending) {
  if (!pending.empty()) {
    onWsBytes(pending.data(), pending.size());
    flush();
  }
  if (!closed_) readWs();
}

// Runs once; later calls return at the first test. closed_ is set before anything is torn down, so
// handlers still queued find it and leave.
void Session::close(const std::string& why) {
  if (closed_) return;
  closed_ = true;
  log("session ended: " + why + " (streams opened " + std::to_string(stats_.streamsOpened) +
      ", peak " + std::to_string(stats_.streamsPeak) + ", bytes to tcp " + std::to_string(stats_.bytesToTcp) +
      ", from tcp " + std::to_string(stats_.bytesFromTcp) + ", ws writes " + std::to_string(stats_.wsWrites) + ")");
  asio::error_code ec;
  ws_.close(ec);
  // The streams are ended here without drop, which would erase from the map being walked and could
  // open waiting connections through acknowledged.
  for (auto& [id, s] : streams_) {
    s->gone = true;
    s->sock.close(ec);
  }
  streams_.clear();
  waiting_.clear();
  dirty_.clear();
  parked_.clear();
  yStream_.reset();
  if (opts_.onClose) opts_.onClose();
}

// Prints even when quiet is set, unlike log. Callers must return afterwards, since the session is
// closed by then.
void Session::protocolError(const std::string& why) {
  std::fprintf(stderr, "%s: protocol error: %s\n", server_ ? "bench-relay" : "bench-stub", why.c_str());
  close("protocol error: " + why);
}

// ---- WebSocket input -------------------------------------------------------

void Session::readWs() {
  // The next read starts only at the end of this handler, so rbuf_ is never overwritten while its
  // bytes are being parsed.
  ws_.async_read_some(asio::buffer(rbuf_.get(), wsReadSize),
                      [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                        if (self->closed_) return;
                        if (ec) {
                          self->close(ec == asio::error::eof ? "peer closed the connection" : ec.message());
                          return;
                        }
                        self->onWsBytes(self->rbuf_.get(), n);
                        // Deliver what this read brought to the TCP sockets, one write each.
                        auto dirty = std::move(self->dirty_);
                        // A moved-from vector has no promised content, so it is emptied explicitly
                        // before use.
                        self->dirty_.clear();
                        for (auto& s : dirty) {
                          s->dirty = false;
                          self->flushTcp(s);
                        }
                        dirty.clear();
                        // Hands the larger storage back for the next read. Nothing flushTcp calls
                        // adds to dirty_, so the swap loses no entry.
                        if (self->dirty_.capacity() < dirty.capacity()) self->dirty_.swap(dirty);
                        if (self->closed_) return;
                        self->flush();
                        self->readWs();
                      });
}

// Alternates between collecting a header and consuming payload, as far as the n bytes reach.
// Control payload goes to control_, the first message to firstMessage_ and the rest straight to
// the Yamux parser.
void Session::onWsBytes(const char* p, std::size_t n) {
  while (n > 0 && !closed_) {
    if (!inPayload_) {
      auto fullLen = [this] {
        unsigned len7 = wsHdr_[1] & 0x7f;
        return std::size_t{2} + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((wsHdr_[1] & 0x80) ? 4 : 0);
      };
      // The header length is known only after two bytes. A masked frame with length code 126 needs
      // 2 + 2 + 4 = 8 bytes, so the first pass takes 2 and the next takes the other 6; a short
      // unmasked one is complete after 2.
      std::size_t need = wsHdrHave_ < 2 ? 2 : fullLen();
      std::size_t take = std::min(need - wsHdrHave_, n);
      std::memcpy(wsHdr_ + wsHdrHave_, p, take);
      wsHdrHave_ += take;
      p += take;
      n -= take;
      if (wsHdrHave_ < 2 || wsHdrHave_ < fullLen()) continue;
      wsHdrHave_ = 0;
      onWsFrameHeader();
      continue;
    }
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(wsPayloadLeft_, n));
    if (wsOpcode_ >= opClose) {
      std::size_t at = control_.size();
      control_.resize(at + take);
      if (wsMasked_) maskCopy(control_.data() + at, p, take, wsKey_, wsPhase_);
      else std::memcpy(control_.data() + at, p, take);
      // The mask key repeats every 4 bytes, so the phase has to survive a payload that is split
      // over reads: after 10 bytes from phase 0 the next byte uses key byte 2.
      wsPhase_ = (wsPhase_ + static_cast<unsigned>(take)) & 3;
    } else if (awaitFirstMessage_) {
      std::size_t at = firstMessage_.size();
      firstMessage_.resize(at + take);
      if (wsMasked_) maskCopy(firstMessage_.data() + at, p, take, wsKey_, wsPhase_);
      else std::memcpy(firstMessage_.data() + at, p, take);
      wsPhase_ = (wsPhase_ + static_cast<unsigned>(take)) & 3;
    } else {
      onYamuxBytes(p, take);  // advances wsPhase_ itself
    }
    p += take;
    n -= take;
    wsPayloadLeft_ -= take;
    if (wsPayloadLeft_ == 0 && !closed_) {
      inPayload_ = false;
      onWsFrameEnd();
    }
  }
}

// Decodes the collected header and checks it before any payload is accepted. The extended lengths
// are big-endian, so bytes 0x01 0x2C after code 126 give 300.
void Session::onWsFrameHeader() {
  wsFin_ = (wsHdr_[0] & 0x80) != 0;
  wsOpcode_ = wsHdr_[0] & 0x0f;
  wsMasked_ = (wsHdr_[1] & 0x80) != 0;
  unsigned len7 = wsHdr_[1] & 0x7f;
  std::size_t at = 2;
  std::uint64_t len = len7;
  if (len7 == 126) {
    len = (std::uint64_t{wsHdr_[2]} << 8) | wsHdr_[3];
    at = 4;
  } else if (len7 == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | wsHdr_[2 + i];
    at = 10;
  }
  if (wsMasked_) std::memcpy(wsKey_, wsHdr_ + at, 4);
  if (wsHdr_[0] & 0x70) return protocolError("reserved bits set in a WebSocket frame");
  if (wsMasked_ != server_) return protocolError(server_ ? "unmasked frame from the client" : "masked frame from the server");
  bool known = wsOpcode_ <= opBinary || (wsOpcode_ >= opClose && wsOpcode_ <= opPong);
  if (!known) return protocolError("bad opcode " + std::to_string(wsOpcode_));
  if (wsOpcode_ >= opClose && (len > 125 || !wsFin_)) return protocolError("bad control frame");
  wsPhase_ = 0;
  control_.clear();
  wsPayloadLeft_ = len;
  inPayload_ = len > 0;
  // An empty frame has no payload to trigger its end in onWsBytes, so the end is handled here.
  if (len == 0) onWsFrameEnd();
}

// Data frame ends matter only while the first message is awaited, which may span several frames
// until one has the FIN bit. Yamux ignores frame borders, so nothing is done for it here.
void Session::onWsFrameEnd() {
  switch (wsOpcode_) {
    case opPing:
      emitControl(opPong, control_.data(), control_.size());
      scheduleFlush();
      break;
    case opPong:
      break;
    case opClose: {
      // Echo the code, then end: the tunnel is gone either way.
      emitControl(opClose, control_.data(), std::min<std::size_t>(control_.size(), 2));
      flush();
      close("close frame received");
      break;
    }
    default:
      if (awaitFirstMessage_ && wsFin_) {
        awaitFirstMessage_ = false;
        log("first message: " + firstMessage_);
      }
  }
}

// ---- Yamux input -----------------------------------------------------------

void Session::onYamuxBytes(const char* p, std::size_t n) {
  auto unmaskTo = [this](char* dst, const char* src, std::size_t k) {
    if (wsMasked_) maskCopy(dst, src, k, wsKey_, wsPhase_);
    else std::memcpy(dst, src, k);
    wsPhase_ = (wsPhase_ + static_cast<unsigned>(k)) & 3;
  };
  while (n > 0 && !closed_) {
    if (yDataLeft_ > 0) {
      std::size_t k = std::min<std::size_t>(yDataLeft_, n);
      if (yStream_ && !yStream_->gone) {
        unmaskTo(yStream_->toTcp.append(k), p, k);
        if (!yStream_->dirty) {
          yStream_->dirty = true;
          dirty_.push_back(yStream_);
        }
      } else {
        // Data for an unknown or ended stream is skipped, but the mask phase must still advance or
        // the next header would be decoded with the wrong key bytes.
        wsPhase_ = (wsPhase_ + static_cast<unsigned>(k)) & 3;
      }
      yDataLeft_ -= static_cast<std::uint32_t>(k);
      p += k;
      n -= k;
      if (yDataLeft_ == 0) {
        // Flags that came with a Data header wait until its payload is buffered, so a FIN cannot
        // overtake the last bytes.
        StreamPtr s = std::move(yStream_);
        yStream_.reset();
        if (s && !s->gone) applyFlags(s, yDataFlags_);
      }
      continue;
    }
    std::size_t k = std::min(yamuxHeaderSize - yHdrHave_, n);
    for (std::size_t i = 0; i < k; ++i) {  // a few bytes: byte by byte
      yHdr_[yHdrHave_ + i] = static_cast<unsigned char>(p[i] ^ (wsMasked_ ? wsKey_[wsPhase_] : 0));
      wsPhase_ = (wsPhase_ + 1) & 3;
    }
    yHdrHave_ += k;
    p += k;
    n -= k;
    if (yHdrHave_ == yamuxHeaderSize) {
      yHdrHave_ = 0;
      onYamuxHeader();
    }
  }
}

void Session::onYamuxHeader() {
  YamuxHeader h = parseYamuxHeader(yHdr_);
  if (h.version != 0) return protocolError("Yamux version " + std::to_string(h.version));
  switch (h.type) {
    case typeData:
    case typeWindowUpdate: {
      if (h.flags & flagSyn) {
        if (server_) {
          // The relay only opens streams; refuse one that the client opens.
          emitHeader(typeWindowUpdate, flagRst, h.streamId, 0);
        } else {
          takeInStream(h.streamId);
          if (closed_) return;
        }
      }
      // Looked up after the SYN step, so a stream just taken in also gets the data and flags of
      // this same header.
      auto it = streams_.find(h.streamId);
      StreamPtr s = it == streams_.end() ? nullptr : it->second;
      if (h.type == typeData) {
        if (s) {
          if (h.length > s->recvWindow) {
            return protocolError("stream " + std::to_string(h.streamId) + " sent " + std::to_string(h.length) +
                                 " bytes with a window of " + std::to_string(s->recvWindow));
          }
          // The whole frame is charged to the window at its header, before its payload arrives.
          // credit gives the bytes back once TCP has taken them.
          s->recvWindow -= h.length;
        }
        if (h.length > 0) {
          yDataLeft_ = h.length;
          yDataFlags_ = h.flags;
          // May be null; the payload is then counted off and thrown away so that the next header
          // is found.
          yStream_ = s;
        } else if (s) {
          applyFlags(s, h.flags);
        }
      } else if (s) {
        s->sendWindow += h.length;
        applyFlags(s, h.flags);
        // pumpTcp stopped reading when the window reached zero and left no wait armed, so without
        // this step the stream would stall.
        if (!s->gone && s->waitingWindow && s->sendWindow > 0) {
          s->waitingWindow = false;
          armRead(s);
        }
      }
      break;
    }
    case typePing:
      // The reply carries the ping's own value back in the length field.
      if (h.flags & flagSyn) emitHeader(typePing, flagAck, 0, h.length);
      break;
    case typeGoAway:
      log("Go Away received, code " + std::to_string(h.length));
      if (h.length != 0) close("Go Away");
      break;
    default:
      protocolError("Yamux type " + std::to_string(h.type));
  }
}

// The acknowledgement is counted first because RST ends the handling. A FIN only marks the stream
// dirty, leaving the shutdown to flushTcp after the buffered bytes.
void Session::applyFlags(const StreamPtr& s, std::uint16_t flags) {
  if (flags & flagAck) acknowledged(s);
  if (flags & flagRst) {
    resetStream(s, false);
    return;
  }
  if (flags & flagFin) {
    if (s->finReceived) return protocolError("second FIN on stream " + std::to_string(s->id));
    s->finReceived = true;
    if (!s->dirty) {  // shut the TCP side down once its data is out
      s->dirty = true;
      dirty_.push_back(s);
    }
  }
}

// Acknowledges the stream before the local connection exists. Data received meanwhile stays in
// toTcp, since flushTcp does nothing until connected is set; the connect handler then delivers it,
// along with a FIN that came early.
void Session::takeInStream(std::uint32_t id) {
  if (streams_.contains(id)) return protocolError("duplicate stream " + std::to_string(id));
  auto s = std::make_shared<Stream>(id, asio::ip::tcp::socket(ws_.get_executor()));
  s->connected = false;
  streams_.emplace(id, s);
  ++stats_.streamsOpened;
  stats_.streamsPeak = std::max<std::uint64_t>(stats_.streamsPeak, streams_.size());
  emitHeader(typeWindowUpdate, flagAck, id, 0);
  s->sock.async_connect(opts_.local, [self = shared_from_this(), s](const asio::error_code& ec) {
    if (self->closed_ || s->gone) return;
    if (ec) {
      self->resetStream(s, true);
      self->scheduleFlush();
      return;
    }
    asio::error_code ignored;
    s->sock.set_option(asio::ip::tcp::no_delay(true), ignored);
    s->sock.non_blocking(true, ignored);
    s->connected = true;
    self->flushTcp(s);
    self->armRead(s);
    self->scheduleFlush();
  });
}

void Session::openStream(asio::ip::tcp::socket sock) {
  if (unacked_ >= opts_.maxUnacked) {
    waiting_.push_back(std::move(sock));
    return;
  }
  openStreamNow(std::move(sock));
}

// Counts a stream off once, however many ACK flags arrive, and lets waiting connections take the
// free places in arrival order. Each openStreamNow raises unacked_ again, which ends the loop at
// the limit.
void Session::acknowledged(const StreamPtr& s) {
  if (s->acked || !server_) return;
  s->acked = true;
  --unacked_;
  while (!closed_ && !waiting_.empty() && unacked_ < opts_.maxUnacked) {
    asio::ip::tcp::socket next = std::move(waiting_.front());
    waiting_.pop_front();
    openStreamNow(std::move(next));
  }
}

void Session::openStreamNow(asio::ip::tcp::socket sock) {
  ++unacked_;
  asio::error_code ec;
  sock.set_option(asio::ip::tcp::no_delay(true), ec);
  sock.non_blocking(true, ec);
  std::uint32_t id = nextId_;
  // Steps of two keep the ids on one side of the odd and even split by which Yamux separates the
  // two ends.
  nextId_ += 2;
  auto s = std::make_shared<Stream>(id, std::move(sock));
  streams_.emplace(id, s);
  ++stats_.streamsOpened;
  stats_.streamsPeak = std::max<std::uint64_t>(stats_.streamsPeak, streams_.size());
  emitHeader(typeWindowUpdate, flagSyn, id, 0);
  // Reading starts without waiting for the ACK, so data may follow the SYN directly.
  armRead(s);
}

// ---- Output ----------------------------------------------------------------

char* Session::reserveFrame(std::size_t yamuxBytes) {
  ByteBuffer& out = out_[cur_];
  if (!frameOpen_) {
    frameStart_ = out.size();
    out.append(serverFrameReserve);
    frameOpen_ = true;
  }
  return out.append(yamuxBytes);
}

// Ranges that touch are merged, so a write needs fewer buffers. Unused bytes in front of a header
// break the run and start a new segment.
void Session::addSegment(std::size_t offset, std::size_t n) {
  auto& segs = segs_[cur_];
  if (!segs.empty() && segs.back().first + segs.back().second == offset) {
    segs.back().second += n;
  } else {
    segs.emplace_back(offset, n);
  }
}

void Session::closeOpenFrame() {
  if (!frameOpen_) return;
  frameOpen_ = false;
  ByteBuffer& out = out_[cur_];
  std::size_t payload = out.size() - frameStart_ - serverFrameReserve;
  // Happens when pumpTcp reserved room but read nothing and gave it back.
  if (payload == 0) {
    out.unappend(serverFrameReserve);
    return;
  }
  std::size_t hs = wsHeaderSize(payload, false);
  // The header is placed right against the payload. For 300 bytes it takes 4 of the 10 reserved,
  // so the segment starts 6 bytes into the gap and those 6 are not sent.
  std::size_t at = frameStart_ + serverFrameReserve - hs;
  putWsHeader(out.data() + at, true, opBinary, payload, nullptr);
  addSegment(at, hs + payload);
}

void Session::emitHeader(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
  if (server_) {
    putYamuxHeader(reserveFrame(yamuxHeaderSize), type, flags, id, length);
  } else {
    char h[yamuxHeaderSize];
    putYamuxHeader(h, type, flags, id, length);
    emitControl(opBinary, h, sizeof h);  // one message of its own, as the tunnel client sends it
  }
  scheduleFlush();
}

// Appends one whole message: a single frame from the server end; frames of at
// most 4096 payload bytes, each masked with a fresh key, from the client end.
void Session::emitControl(std::uint8_t opcode, const char* payload, std::size_t n) {
  ByteBuffer& out = out_[cur_];
  if (server_) {
    closeOpenFrame();
    std::size_t at = out.size();
    char* d = out.append(wsHeaderSize(n, false) + n);
    std::size_t hs = putWsHeader(d, true, opcode, n, nullptr);
    if (n) std::memcpy(d + hs, payload, n);
    addSegment(at, hs + n);
    return;
  }
  std::size_t off = 0;
  bool first = true;
  // With n = 10000 this writes frames of 4096, 4096 and 1808 bytes: the first carries the opcode,
  // the others are continuations and the last has FIN. The test at the end lets an empty payload
  // still produce one frame.
  do {
    std::size_t k = std::min(wsClientFrameMax, n - off);
    maskState_ ^= maskState_ << 13;
    maskState_ ^= maskState_ >> 7;
    maskState_ ^= maskState_ << 17;
    unsigned char key[4];
    std::memcpy(key, &maskState_, 4);
    std::size_t at = out.size();
    char* d = out.append(wsHeaderSize(k, true) + k);
    std::size_t hs = putWsHeader(d, off + k == n, first ? opcode : std::uint8_t{opContinuation}, k, key);
    maskCopy(d + hs, payload + off, k, key, 0);
    addSegment(at, hs + k);
    off += k;
    first = false;
  } while (off < n);
}

// Gathers what one round of handlers produces into a single write. During a write nothing is
// posted, because its completion handler calls flush again.
void Session::scheduleFlush() {
  if (flushPosted_ || writing_ || closed_) return;
  flushPosted_ = true;
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    self->flushPosted_ = false;
    self->flush();
  });
}

void Session::flush() {
  if (writing_ || closed_) return;
  if (server_) closeOpenFrame();
  auto& segs = segs_[cur_];
  if (segs.empty()) return;
  ByteBuffer& out = out_[cur_];
  iov_.clear();
  // Offsets become pointers only now, when this buffer takes no more output and can no longer
  // move. Switching cur_ below keeps it untouched until the write completes.
  for (auto [off, n] : segs) iov_.emplace_back(out.data() + off, n);
  int w = cur_;
  cur_ ^= 1;
  writing_ = true;
  ++stats_.wsWrites;
  asio::async_write(ws_, iov_, [self = shared_from_this(), w](const asio::error_code& ec, std::size_t) {
    self->writing_ = false;
    if (self->closed_) return;
    if (ec) {
      self->close("write: " + ec.message());
      return;
    }
    self->out_[w].clear();
    self->segs_[w].clear();
    if (!self->parked_.empty() && self->backlog() < self->opts_.outputHighWater) {
      // The list is moved out because pumpTcp may park a stream again. The parked flag is cleared
      // before that call, or the stream would not be put back on the list.
      auto parked = std::move(self->parked_);
      self->parked_.clear();
      for (auto& s : parked) {
        s->parked = false;
        if (!s->gone) self->pumpTcp(s);
      }
    }
    self->flush();
  });
}

// ---- TCP side --------------------------------------------------------------

void Session::armRead(const StreamPtr& s) {
  if (s->readArmed || s->gone || s->finSent || !s->connected) return;
  s->readArmed = true;
  s->sock.async_wait(asio::socket_base::wait_read, [self = shared_from_this(), s](const asio::error_code& ec) {
    s->readArmed = false;
    if (self->closed_ || s->gone) return;
    if (ec) {
      if (ec != asio::error::operation_aborted) self->resetStream(s, true);
      return;
    }
    self->pumpTcp(s);
  });
}

void Session::armWrite(const StreamPtr& s) {
  s->writeArmed = true;
  s->sock.async_wait(asio::socket_base::wait_write, [self = shared_from_this(), s](const asio::error_code& ec) {
    s->writeArmed = false;
    if (self->closed_ || s->gone) return;
    if (ec) {
      if (ec != asio::error::operation_aborted) self->resetStream(s, true);
      return;
    }
    self->flushTcp(s);
  });
}

// Reads what the socket has (within the stream's send window) into Data frames.
void Session::pumpTcp(const StreamPtr& s) {
  // With full reads of 65536 bytes and enough window, the 16th read uses up the budget and the
  // stream goes back to waiting for its socket.
  std::size_t budget = 1 << 20;  // then let other work run
  while (!s->gone && !s->finSent && !closed_) {
    if (s->sendWindow == 0) {
      s->waitingWindow = true;
      return;
    }
    if (backlog() >= opts_.outputHighWater) {
      if (!s->parked) {
        s->parked = true;
        parked_.push_back(s);
      }
      return;
    }
    std::size_t want = std::min<std::size_t>(s->sendWindow, opts_.tcpReadChunk);
    asio::error_code ec;
    std::size_t n;
    if (server_) {
      // Reads directly behind the room for the Yamux header, which saves a copy. If 1000 of 65536
      // wanted bytes arrive, 64536 are given back and the header says 1000; if none arrive, the
      // header room goes too.
      char* p = reserveFrame(yamuxHeaderSize + want);
      n = s->sock.read_some(asio::buffer(p + yamuxHeaderSize, want), ec);
      out_[cur_].unappend(want - n);
      if (n > 0) putYamuxHeader(p, typeData, 0, s->id, static_cast<std::uint32_t>(n));
      else out_[cur_].unappend(yamuxHeaderSize);
    } else {
      n = s->sock.read_some(asio::buffer(scratch_.get(), want), ec);
      if (n > 0) {
        char h[yamuxHeaderSize];
        putYamuxHeader(h, typeData, 0, s->id, static_cast<std::uint32_t>(n));
        emitControl(opBinary, h, sizeof h);
        emitControl(opBinary, scratch_.get(), n);
      }
    }
    if (n > 0) {
      s->sendWindow -= static_cast<std::uint32_t>(n);
      stats_.bytesFromTcp += n;
      scheduleFlush();
      if (n >= budget) {
        armRead(s);
        return;
      }
      budget -= n;
      continue;
    }
    if (wouldBlock(ec)) {
      armRead(s);
    } else if (ec == asio::error::eof) {
      // End of input closes only this direction. The stream lives on until the peer's FIN has
      // arrived and its data is written.
      emitHeader(typeWindowUpdate, flagFin, s->id, 0);
      s->finSent = true;
      maybeFinish(s);
    } else {
      resetStream(s, true);
    }
    return;
  }
}

// Writes until the buffer is empty or the socket is full. An armed wait will call it again, so it
// returns at once in that case. The shutdown comes after the loop so that buffered bytes go out
// before the FIN.
void Session::flushTcp(const StreamPtr& s) {
  if (s->gone || !s->connected || s->writeArmed) return;
  while (!s->toTcp.empty()) {
    asio::error_code ec;
    std::size_t n = s->sock.write_some(asio::buffer(s->toTcp.data(), s->toTcp.size()), ec);
    if (n > 0) {
      s->toTcp.consume(n);
      stats_.bytesToTcp += n;
      credit(s, n);
    }
    if (wouldBlock(ec)) {
      armWrite(s);
      return;
    }
    if (ec) {
      resetStream(s, true);
      return;
    }
  }
  if (s->finReceived && !s->tcpShut) {
    asio::error_code ec;
    s->sock.shutdown(asio::socket_base::shutdown_send, ec);
    s->tcpShut = true;
  }
  maybeFinish(s);
}

// Returns window for bytes the TCP socket has accepted, not merely received, so a slow reader
// holds the peer back. With a threshold of 131072, writes of 100000 and then 40000 bytes give one
// update of 140000.
void Session::credit(const StreamPtr& s, std::size_t n) {
  if (s->finReceived) return;  // the peer sends nothing more
  s->uncredited += static_cast<std::uint32_t>(n);
  if (s->uncredited >= opts_.creditThreshold) {
    emitHeader(typeWindowUpdate, 0, s->id, s->uncredited);
    s->recvWindow += s->uncredited;
    s->uncredited = 0;
  }
}

// Pass true when the failure is on this side, and false when the peer sent the RST itself.
void Session::resetStream(const StreamPtr& s, bool sendRst) {
  if (s->gone) return;
  if (sendRst) emitHeader(typeWindowUpdate, flagRst, s->id, 0);
  drop(s);
}

// Called from both directions, since either may be the last to finish.
void Session::maybeFinish(const StreamPtr& s) {
  if (s->finSent && s->finReceived && s->tcpShut && s->toTcp.empty()) drop(s);
}

// gone is set first because dirty_, parked_ and pending handlers may still hold the stream; they
// test it and skip the closed socket.
void Session::drop(const StreamPtr& s) {
  s->gone = true;
  asio::error_code ec;
  s->sock.close(ec);
  streams_.erase(s->id);
  acknowledged(s);  // a stream that ends unacknowledged no longer counts
}

}  // namespace quorvane::bench
