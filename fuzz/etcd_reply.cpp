// etcd's gateway answers as the client reads them: the input is one HTTP
// answer (data, from the front) and two control bytes (from the back): which
// parser reads its body, and where the bytes are cut in two. The response
// reader must frame the answer alike whole and cut; the body parser must
// return a reply or a Failure with a text (a gateway error with its code, or
// "etcd: malformed reply: ..."); a watch body is read one message per line;
// the values of ranges and watch events go through the cluster's record
// codecs.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "etcd/replies.hpp"
#include "etcd/response_parser.hpp"
#include "fuzz_input.hpp"
#include "relay/cluster_records.hpp"

using namespace quorvane;

namespace {

struct Framed {
  bool ok = false;
  bool done = false;
  int status = 0;
  std::string body;
  std::size_t used = 0;
  std::string error;
};

Framed frame(std::string_view wire, std::size_t cut) {
  etcd::ResponseParser p;
  Framed out;
  std::string held;
  for (std::string_view piece : {wire.substr(0, cut), wire.substr(cut)}) {
    held.append(piece);
    if (p.done()) break;
    auto step = p.feed(held, out.body);
    if (!step) {
      out.error = step.error().text();
      return out;
    }
    out.used += step->consumed;
    held.erase(0, step->consumed);
  }
  if (!p.done()) {
    if (auto st = p.end(); !st) {
      out.error = st.error().text();
      return out;
    }
  }
  out.ok = true;
  out.done = p.done();
  out.status = p.head().status;
  return out;
}

// A value of the cluster's keys, as another node wrote it: decoded or
// refused, and a decoded one encodes to a value that decodes the same.
void checkValue(const std::string& value) {
  if (auto n = relay::decodeNameRecord(value)) {
    if (relay::decodeNameRecord(relay::encode(*n)) != n) std::abort();
  }
  if (auto n = relay::decodeNodeRecord(value)) {
    if (relay::decodeNodeRecord(relay::encode(*n)) != n) std::abort();
  }
}

template <class R>
void check(const etcd::Result<R>& r) {
  if (r) return;
  const std::string& t = r.error().text();
  if (!t.starts_with("etcd: ") || r.error().maybeApplied) std::abort();
  // A malformed reply is never mistaken for an answer of etcd's.
  if (t.starts_with("etcd: malformed reply: ") && r.error().code != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const unsigned parser = in.control() % 10;
  const std::size_t cutByte = in.control();
  const std::string wire = in.take(in.size());
  const std::size_t cut = wire.empty() ? 0 : cutByte * 7 % (wire.size() + 1);

  Framed whole = frame(wire, 0);
  Framed split = frame(wire, cut);
  // (On a failure, how much was taken before it depends on the cut.)
  if (whole.ok != split.ok || whole.error != split.error ||
      (whole.ok &&
       (whole.body != split.body || whole.used != split.used || whole.status != split.status))) {
    std::abort();
  }
  if (!whole.ok) return 0;
  std::string_view body = whole.body;
  switch (parser) {
    case 0:
      check(etcd::parseLeaseGrant(body));
      break;
    case 1:
      check(etcd::parseKeepAlive(body));
      break;
    case 2:
      check(etcd::parseTimeToLive(body));
      break;
    case 3:
      check(etcd::parseLeaseRevoke(body));
      break;
    case 4: {
      auto r = etcd::parseRange(body);
      check(r);
      if (r) {
        for (const auto& kv : r->kvs) checkValue(kv.value);
      }
      break;
    }
    case 5:
      check(etcd::parsePut(body));
      break;
    case 6:
      check(etcd::parseTxn(body));
      break;
    case 7:
      check(etcd::parseMemberList(body));
      break;
    case 8:
      for (std::string_view rest = body; !rest.empty();) {
        std::size_t nl = rest.find('\n');
        auto m = etcd::parseWatchMessage(rest.substr(0, nl));
        check(m);
        if (m) {
          for (const auto& e : m->events) checkValue(e.kv.value);
        }
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      }
      break;
    default: {
      etcd::Failure f = etcd::parseErrorReply(whole.status, body);
      if (!f.text().starts_with("etcd: ") || f.maybeApplied) std::abort();
    }
  }
  return 0;
}
