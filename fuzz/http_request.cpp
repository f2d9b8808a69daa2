// The HTTP request reader with its body reader and chunked decoder, fed in
// pieces of 1 to 32 bytes, and the round trip through the request writer:
// whatever the writer produces for a request must read back as the same
// request (method, target, fields, framing, body and trailer fields).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "fuzz_input.hpp"
#include "httpwire/body_reader.hpp"
#include "httpwire/buf_reader.hpp"
#include "httpwire/header.hpp"
#include "httpwire/request_reader.hpp"
#include "httpwire/request_writer.hpp"
#include "httpwire/wire_fixture.hpp"

using namespace quorvane;
using httpwire::test::ScriptConn;

namespace {

struct Read {
  std::optional<httpwire::Request> req;
  std::string body;
  bool bodyOk = false;
};

// Reads one request and its whole body (at most a few MiB; the input is far
// smaller, so a longer body means the reader invented bytes).
asio::awaitable<Read> readAll(std::shared_ptr<ScriptConn> conn, std::size_t bufSize) {
  Read out;
  httpwire::BufReader in(conn);
  auto req = co_await httpwire::readRequest(in);
  if (!req) co_return out;
  out.req = std::move(*req);
  httpwire::BodyReader body(*out.req, in);
  std::string buf(bufSize, '\0');
  for (int i = 0; i < 100000; ++i) {
    auto n = co_await body.read(buf);
    if (!n) {
      out.bodyOk = n.error().isEof();
      co_return out;
    }
    if (*n == 0 || *n > buf.size()) std::abort();
    out.body.append(buf.data(), *n);
    if (out.body.size() > (4u << 20)) std::abort();
  }
  std::abort();  // a body that never ends
}

struct Written {
  bool ok = false;
  std::string bytes;
};

asio::awaitable<Written> rewrite(std::shared_ptr<ScriptConn> conn) {
  Written out;
  httpwire::BufReader in(conn);
  auto req = co_await httpwire::readRequest(in);
  if (!req) co_return out;
  ScriptConn sink;
  auto st = co_await httpwire::writeRequest(*req, in, sink);
  out.ok = st.has_value();
  out.bytes = sink.written();
  co_return out;
}

template <class T>
T run(asio::awaitable<T> aw) {
  return httpwire::test::runAwaitable(std::move(aw));
}

// The fields the writer can pass on: names that are tokens (a name kept as
// written with a space in it is dropped), less those it writes itself.
httpwire::Header without(httpwire::Header h, std::initializer_list<const char*> names) {
  for (const char* n : names) h.erase(n);
  erase_if(h, [](const auto& f) { return !httpwire::isToken(f.name); });
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::size_t bufSize = in.range(1, 64) * in.range(1, 64);
  std::string bytes = in.take(in.size() - in.size() / 4);
  std::vector<std::string> pieces = fuzz::cutPieces(bytes, in);

  Read first = run(readAll(std::make_shared<ScriptConn>(pieces), bufSize));
  if (!first.req || !first.bodyOk) return 0;
  const httpwire::Request& a = *first.req;
  if (!a.chunked() && first.body.size() != static_cast<std::size_t>(a.contentLength)) std::abort();

  Written w = run(rewrite(std::make_shared<ScriptConn>(pieces)));
  auto host = httpwire::forwardedHost(a.host);
  auto head = httpwire::formatRequestHead(a);
  if (!w.ok) {
    // Only a request the writer refuses fails here: the body read fine.
    if (head) std::abort();
    return 0;
  }
  if (!host || !head) std::abort();

  Read second = run(readAll(std::make_shared<ScriptConn>(std::vector<std::string>{w.bytes}), 4096));
  // A target with an opaque part ("x:443" or "x:y/p" for a method other than
  // CONNECT) is written as that part alone, which need not parse again, nor
  // to the same target or host: there is no round trip to check.
  if (!a.target.opaque.empty()) return 0;
  // A host is kept decoded ("a%25b" arrives as "a%b") and written as it is,
  // so a "%" in it need not read back as a valid escape, nor as the same
  // host ("a%2525b" arrives as "a%25b" and reads back as "a%b"): the host,
  // and the target that names it, are compared only without one.
  const bool hostHasPercent = host->find('%') != std::string::npos;
  if (hostHasPercent && !second.req) return 0;
  if (!second.req || !second.bodyOk) std::abort();
  const httpwire::Request& b = *second.req;
  if (b.method != a.method) std::abort();
  if (b.major != 1 || b.minor != 1) std::abort();
  if (!hostHasPercent) {
    if (b.host != *host) std::abort();
    if (httpwire::requestTarget(b, b.host) != httpwire::requestTarget(a, *host)) std::abort();
  }
  if (b.chunked() != a.chunked()) std::abort();
  if (!a.chunked() && b.contentLength != a.contentLength) std::abort();
  if (b.close != a.close) std::abort();
  if (second.body != first.body) std::abort();
  // The writer supplies User-Agent, Connection: close and a Content-Length
  // of 0 for POST, PUT and PATCH; framing is compared above. A Trailer field
  // of a body that is not chunked stays in the reader's set but is never
  // written (the writer only declares the names of a chunked trailer).
  const auto own = {"User-Agent", "Connection", "Content-Length", "Trailer"};
  if (without(b.header, own) != without(a.header, own)) {
    std::abort();
  }
  // Trailer fields are written like header fields: names that are not tokens
  // are dropped.
  if (a.chunked() && without(b.trailer, {}) != without(a.trailer, {})) std::abort();
  return 0;
}
