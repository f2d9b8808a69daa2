// One Yamux session over one WebSocket connection, for the bench tools.
//
// Role `opener` is the relay side: the WebSocket server end, which opens one
// stream (odd ids) per TCP connection handed to openStream(). Role `acceptor`
// is a stand-in for the tunnel client: the WebSocket client end, which takes
// streams that the peer opens and connects each to a local TCP address. Either
// way every stream is relayed raw, both ways, with half-closes.
//
// Single-threaded, callback driven. Frames waiting for the WebSocket are
// gathered into one output buffer per write; TCP sockets run non-blocking and
// are read and written directly to and from the session's buffers.
#pragma once

#include "byte_buffer.hpp"
#include "wire.hpp"

#include <asio.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvane::bench {

enum class Role { opener, acceptor };

struct SessionOptions {
  Role role = Role::opener;
  // Credit is returned to the peer once this many bytes of a stream have been
  // written to its TCP socket (Yamux implementations commonly use half the window).
  std::uint32_t creditThreshold = yamuxWindow / 2;
  std::size_t tcpReadChunk = 64 * 1024;    // bytes per read from a TCP socket
  std::size_t outputHighWater = 4 << 20;   // stop reading TCP sockets above this backlog
  // Opener: streams that may wait for the peer's acknowledgement at once; more
  // TCP connections wait before their stream is opened (the peer's accept backlog).
  std::size_t maxUnacked = 256;
  asio::ip::tcp::endpoint local;           // acceptor: where each stream connects
  bool quiet = false;
  std::function<void()> onClose;           // called once when the session ends
};

struct SessionStats {
  std::uint64_t streamsOpened = 0;
  std::uint64_t streamsPeak = 0;
  std::uint64_t bytesToTcp = 0;     // payload delivered from the peer to TCP sockets
  std::uint64_t bytesFromTcp = 0;   // payload read from TCP sockets and sent to the peer
  std::uint64_t wsWrites = 0;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::ip::tcp::socket ws, SessionOptions opts);
  ~Session();

  // Starts reading the WebSocket; `pending` holds bytes already read past the handshake.
  void start(std::span<const char> pending);
  // Opener: forwards `sock` over a new stream.
  void openStream(asio::ip::tcp::socket sock);
  void close(const std::string& why);
  bool closed() const { return closed_; }
  // Acceptor: the text of the peer's first WebSocket message, once it has come.
  const std::string& firstMessage() const { return firstMessage_; }
  bool firstMessageDone() const { return !awaitFirstMessage_; }
  const SessionStats& stats() const { return stats_; }
  std::size_t streamCount() const { return streams_.size(); }

 private:
  struct Stream {
    Stream(std::uint32_t streamId, asio::ip::tcp::socket s) : id(streamId), sock(std::move(s)) {}
    std::uint32_t id;
    asio::ip::tcp::socket sock;
    std::uint32_t sendWindow = yamuxWindow;  // what we may still send
    std::uint32_t recvWindow = yamuxWindow;  // what the peer may still send
    std::uint32_t uncredited = 0;            // written to TCP, not yet credited
    ByteBuffer toTcp;                        // from the peer, not yet written to TCP
    bool connected = true;
    bool acked = false;
    bool finSent = false, finReceived = false, tcpShut = false, gone = false;
    bool readArmed = false, writeArmed = false, waitingWindow = false, parked = false, dirty = false;
  };
  using StreamPtr = std::shared_ptr<Stream>;

  // WebSocket input.
  void readWs();
  void onWsBytes(const char* p, std::size_t n);
  void onWsFrameHeader();
  void onWsFrameEnd();
  // Yamux input (payload bytes of data messages, still masked when the peer is a client).
  void onYamuxBytes(const char* p, std::size_t n);
  void onYamuxHeader();
  void applyFlags(const StreamPtr& s, std::uint16_t flags);
  void takeInStream(std::uint32_t id);

  // Output.
  char* reserveFrame(std::size_t yamuxBytes);
  void emitHeader(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length);
  void emitControl(std::uint8_t opcode, const char* payload, std::size_t n);
  void closeOpenFrame();
  void addSegment(std::size_t offset, std::size_t n);
  void scheduleFlush();
  void flush();
  std::size_t backlog() const { return out_[cur_].size() + (writing_ ? out_[cur_ ^ 1].size() : 0); }

  // TCP side of streams.
  void armRead(const StreamPtr& s);
  void armWrite(const StreamPtr& s);
  void pumpTcp(const StreamPtr& s);
  void flushTcp(const StreamPtr& s);
  void credit(const StreamPtr& s, std::size_t n);
  void resetStream(const StreamPtr& s, bool sendRst);
  void maybeFinish(const StreamPtr& s);
  void drop(const StreamPtr& s);
  void acknowledged(const StreamPtr& s);
  void openStreamNow(asio::ip::tcp::socket sock);
  void protocolError(const std::string& why);
  void log(const std::string& line) const;

  asio::ip::tcp::socket ws_;
  SessionOptions opts_;
  bool server_;  // WebSocket server end: reads masked frames, writes unmasked ones
  bool closed_ = false;
  SessionStats stats_;
  std::unordered_map<std::uint32_t, StreamPtr> streams_;
  std::uint32_t nextId_ = 1;
  std::size_t unacked_ = 0;
  std::deque<asio::ip::tcp::socket> waiting_;  // opener: connections waiting for a stream

  // WebSocket decoder state.
  std::unique_ptr<char[]> rbuf_;
  unsigned char wsHdr_[wsMaxHeaderSize];
  std::size_t wsHdrHave_ = 0;
  std::uint64_t wsPayloadLeft_ = 0;
  bool inPayload_ = false;
  std::uint8_t wsOpcode_ = 0;    // opcode of the current frame
  bool wsFin_ = false;
  bool wsMasked_ = false;
  unsigned char wsKey_[4] = {0, 0, 0, 0};
  unsigned wsPhase_ = 0;
  std::string control_;          // payload of the current control frame
  bool awaitFirstMessage_ = false;
  std::string firstMessage_;

  // Yamux decoder state.
  unsigned char yHdr_[yamuxHeaderSize];
  std::size_t yHdrHave_ = 0;
  std::uint32_t yDataLeft_ = 0;
  std::uint16_t yDataFlags_ = 0;
  StreamPtr yStream_;            // receiver of the current Data payload, if any

  // Output: two buffers, one being written while the other fills.
  ByteBuffer out_[2];
  std::vector<std::pair<std::size_t, std::size_t>> segs_[2];
  std::vector<asio::const_buffer> iov_;
  int cur_ = 0;
  bool writing_ = false;
  bool flushPosted_ = false;
  bool frameOpen_ = false;       // server: a binary frame is being gathered at frameStart_
  std::size_t frameStart_ = 0;
  std::uint64_t maskState_;      // client: source of masking keys
  std::unique_ptr<char[]> scratch_;

  std::vector<StreamPtr> dirty_;
  std::vector<StreamPtr> parked_;
};

}  // namespace quorvane::bench
