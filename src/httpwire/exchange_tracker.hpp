// The HTTP/1.1 exchanges of one connection, as an intermediary between a
// client and a server sees them (RFC 9112, RFC 9110 sections 7.6 and 7.8):
// which bytes are a request head, which a body, where each response ends,
// which response answers which request, and when the connection stops being
// HTTP. Pure and I/O-free: the caller owns both sockets, feeds each
// direction's bytes as they arrive, in pieces of any size, and acts on what
// the tracker answers.
//
// Request side (client to server): a head, then its body, then the next
// head, and so on (pipelining). A head is collected whole (the caller
// rewrites it before it forwards it) and read with HeadReader's grammar and
// framing rules; a body is passed through as it comes, never held. Response
// side (server to client): every byte passes as it comes; the status line
// and framing fields are read on the way (ResponseHeadScanner), and each
// final response is paired with the oldest request not yet answered. A 101
// to an upgrade request or a 2xx to CONNECT makes both sides raw.
//
// Cost: a body of Content-Length or a chunk's data costs one step per piece
// whatever its size; heads cost a pass over their bytes. After the first
// exchanges nothing is allocated per request (storage is reused), except
// that a head that arrives in pieces is gathered in a buffer of the
// tracker's.
//
// One object per connection, used by one thread (the two sides may be
// driven by two coroutines on it). Every reference and view it returns is
// valid until the next call on the same side.
//
// Request side loop (bytes just read from the client):
//
//   using K = ExchangeTracker::RequestStep::Kind;
//   std::string_view in = bytes;
//   while (!in.empty()) {
//     auto s = t.request(in);
//     if (s.kind == K::head && t.host() != tunnelHost) {
//       t.refuseHead("misdirected");  // 421 once t.waiting() is 0, then close
//       break;
//     }
//     if (s.kind == K::head) send(addForwardingFields(t.headBytes(), ...));
//     if (s.kind == K::body || s.kind == K::raw) send(in.substr(0, s.size));
//     if (s.kind == K::wait) {
//       // Stop reading the client, keep the bytes `in` points to, and call
//       // again with them after a response step with `answered`.
//       break;
//     }
//     if (s.kind == K::tooLarge || s.kind == K::invalidHead) {
//       // 431 or 400 once t.waiting() is 0 (the responses in flight are
//       // done: keep driving the response side), then close.
//       break;
//     }
//     if (s.kind == K::invalidBody) break;  // close now
//     in.remove_prefix(s.size);  // (held: the tracker keeps a copy)
//   }
//   // At the client's EOF, t.requestEnd() says whether it came between
//   // requests.
//
// Response side loop (bytes just read from the server):
//
//   std::string_view in = bytes;
//   while (!in.empty()) {
//     auto s = t.response(in);
//     send(in.substr(0, s.size));
//     if (s.status == 101 || s.status >= 200) countByClass(s.status);
//     if (s.answered) wakeRequestSide();
//     if (s.invalid) break;  // t.responseError(); close both
//     in.remove_prefix(s.size);
//   }
//   // At the server's EOF, t.responseEnd() (it ends an until-close body).
//
// Once tunnel() is true, every later byte of both sides is raw: the caller
// may stop calling the tracker and copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "httpwire/chunked.hpp"
#include "httpwire/framing.hpp"
#include "httpwire/head_reader.hpp"
#include "httpwire/response_head.hpp"

namespace quorvane::httpwire {

struct ExchangeLimits {
  std::size_t requestHead = maxPublicHead;   // bytes of one request head, line ends included
  std::size_t responseHead = maxPublicHead;  // bytes of one response head
  // Requests read and not yet answered in full; at this many the request
  // side waits (so the queue of requests, and what the caller reads ahead,
  // stay bounded).
  std::size_t waiting = 256;
};

class ExchangeTracker {
 public:
  explicit ExchangeTracker(ExchangeLimits limits = {});
  // (headBytes() may point into the object.)
  ExchangeTracker(const ExchangeTracker&) = delete;
  ExchangeTracker& operator=(const ExchangeTracker&) = delete;

  // ---- The request side.

  struct RequestStep {
    enum class Kind : std::uint8_t {
      // The `size` bytes are part of a head not yet complete; the tracker
      // holds a copy of them, the caller forwards nothing.
      held,
      // A head ends with these `size` bytes: headBytes() is the whole head
      // (bytes of earlier held steps included), head() and host() its parts.
      // The caller forwards the head, rewritten as it likes, in place of it.
      head,
      // The `size` bytes belong to the body of the last head (Content-Length
      // or chunked, trailer section included): forward them as they are.
      body,
      // The connection is a tunnel: the `size` bytes (all that were given)
      // pass as they are.
      raw,
      // size 0: no byte can be taken now, because waiting() requests are
      // unanswered (ExchangeLimits::waiting), or because the last request
      // (CONNECT, or one asking for an upgrade) is unanswered, and what
      // follows it is HTTP only if its answer is not a tunnel. Call again
      // with the same bytes after a response step reports `answered`.
      wait,
      // size 0: the head is longer than ExchangeLimits::requestHead (a
      // server answers 431).
      tooLarge,
      // size 0: the head is malformed or its framing invalid (400).
      invalidHead,
      // size 0: the body of the request being forwarded is malformed (a
      // chunked body's fault): nothing more can be passed on.
      invalidBody,
    };
    Kind kind = Kind::held;
    std::size_t size = 0;  // bytes of the input this step covers (a prefix)
  };

  // Reads the next bytes from the client; they cover one step, which ends
  // at the end of a head, of a body, or of the bytes. Call again with the
  // bytes after `size` until none are left (or wait). An empty input is a
  // held step of size 0. After tooLarge, invalidHead or invalidBody every
  // call returns the same with size 0, and requestError() says why.
  RequestStep request(std::string_view bytes);

  // The last head: every byte of it from the first (empty lines before its
  // request line included) to its empty line. It points into the bytes of
  // the call that returned the head step when the head lay whole in them,
  // else into the tracker's own buffer; valid until the next request() call,
  // and while the caller's bytes are unchanged.
  std::string_view headBytes() const { return headBytes_; }
  // Its method, target, version, framing and Host as written (no fields are
  // kept: headBytes() has them all).
  const RequestHead& head() const { return reader_.head(); }
  // Its host as routing compares it (normalizeHost of head().host: the
  // authority of an absolute-form target, else the Host field).
  const std::string& host() const { return host_; }
  // Why the request side failed: the head reader's text ("request head
  // larger than N bytes", a FramingFields refusal, ...) or the chunked
  // scanner's.
  const std::string& requestError() const { return requestError_; }

  // The caller does not forward the last head (it answers 421, say): the
  // request leaves the queue, and the request side fails as after
  // invalidHead with `why`. Only right after a head step.
  void refuseHead(std::string why);

  // The client ended its side here: fine between requests (after empty
  // lines too) and in a tunnel; else why not ("request head cut short",
  // "request body cut short").
  base::Status requestEnd() const;

  // ---- The response side.

  struct ResponseStep {
    // Bytes of the input this step covers (a prefix): forward them. A step
    // ends at the end of a response head, of a response, or of the bytes.
    std::size_t size = 0;
    // A response head ended with these bytes: its status code. 1xx other
    // than 101 are interim (the final response to the same request
    // follows); any other is the request's final answer.
    int status = 0;
    // A final response ended with these bytes (its body included, or its
    // head, for one without a body or one that opened a tunnel): its
    // request is answered and has left the queue.
    bool answered = false;
    // The bytes after `size` are not a valid response (or no request is
    // waiting for one); responseError() says why. Every later call says
    // the same with size 0.
    bool invalid = false;
  };

  // Reads the next bytes from the server; call again with the bytes after
  // `size` until none are left or a step is invalid. In a tunnel every byte
  // passes (one step of all of them).
  ResponseStep response(std::string_view bytes);

  // The server ended its side here. A response whose body runs to the close
  // ends (answered); one cut short in its head or body gives invalid with
  // "response cut short"; between responses nothing happens.
  ResponseStep responseEnd();

  // Why the response side failed: a ResponseHeadScanner or FramingFields
  // refusal, the chunked scanner's text, "response without a request" or
  // "response cut short".
  const std::string& responseError() const { return responseError_; }

  // ---- Both.

  // Requests read and not yet answered in full (0: every response so far is
  // complete, so the caller may write a reply of its own).
  std::size_t waiting() const { return count_; }
  // Both sides are raw from here on.
  bool tunnel() const { return tunnel_; }

 private:
  enum class Up : std::uint8_t { idle, head, body, chunked };
  enum class Down : std::uint8_t { idle, head, body, chunked, untilClose };

  RequestStep requestHead(std::string_view in);
  RequestStep requestFails(RequestStep::Kind kind, std::string why);
  void startBody(const Framing& f);
  ResponseStep responseHead(std::string_view in);
  ResponseStep responseFails(ResponseStep step, std::string why);
  void answer(ResponseStep& step);

  const RequestKind& front() const { return queue_[front_]; }
  const RequestKind& back() const { return queue_[(front_ + count_ - 1) % queue_.size()]; }
  void push(RequestKind k);

  ExchangeLimits limits_;
  bool tunnel_ = false;

  // The request side.
  Up up_ = Up::idle;
  RequestStep::Kind upFailed_ = RequestStep::Kind::held;  // the failure kind, once failed
  HeadReader reader_;
  std::string held_;  // a head that came in pieces (and what followed it in the last)
  std::string_view headBytes_;
  std::string host_;
  std::uint64_t upLeft_ = 0;
  ChunkedScanner upChunks_;
  std::string requestError_;

  // Requests not yet answered, oldest first: a ring that grows to
  // limits_.waiting.
  std::vector<RequestKind> queue_;
  std::size_t front_ = 0;
  std::size_t count_ = 0;

  // The response side.
  Down down_ = Down::idle;
  ResponseHeadScanner scanner_;
  std::uint64_t downLeft_ = 0;
  ChunkedScanner downChunks_;
  std::string responseError_;
};

}  // namespace quorvane::httpwire
