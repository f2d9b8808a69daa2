#include "relay/forwarding.hpp"

#include <array>
#include <optional>
#include <vector>

#include "base/http_syntax.hpp"

namespace quorvane::relay {
namespace {

// One line of the head: its bytes without the line end, and the bytes up to
// and including its LF.
struct Line {
  std::string_view text;
  std::string_view whole;
};

enum Which : std::size_t { forwardedFor, forwardedProto, forwardedHost, other };

// A field line with its continuation lines.
struct Field {
  std::string_view whole;  // every byte of it, line ends included
  std::string_view name;   // empty when the line has no ':'
  Which kind = other;
  std::string value;       // X-Forwarded-For only: each line's part trimmed, joined with one space
};
constexpr std::array<std::string_view, 3> names{"X-Forwarded-For", "X-Forwarded-Proto",
                                                "X-Forwarded-Host"};

Which classify(std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (base::equalFoldAscii(name, names[i])) return static_cast<Which>(i);
  }
  return other;
}

// The next line of `rest`, or nothing when no LF is left.
std::optional<Line> nextLine(std::string_view& rest) {
  std::size_t lf = rest.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  Line l{rest.substr(0, lf), rest.substr(0, lf + 1)};
  if (l.text.ends_with('\r')) l.text.remove_suffix(1);
  rest.remove_prefix(lf + 1);
  return l;
}

// Where the empty line that ends the head starts, if no field line of
// `head` from `fieldsStart` on begins with "X-Forwarded-" in any case (the
// usual head, which only gets the fields added); npos otherwise, and when
// there is no empty line.
std::size_t endOfPlainHead(std::string_view head, std::size_t fieldsStart) {
  constexpr std::string_view prefix = "X-Forwarded-";
  std::string_view rest = head.substr(fieldsStart);
  while (auto l = nextLine(rest)) {
    if (l->text.empty()) return static_cast<std::size_t>(l->whole.data() - head.data());
    if (l->text.size() >= prefix.size() &&
        base::equalFoldAscii(l->text.substr(0, prefix.size()), prefix))
      break;
  }
  return std::string_view::npos;
}

void appendField(std::string& out, std::string_view name, std::string_view value, std::string_view eol) {
  out.append(name).append(": ").append(value).append(eol);
}

}  // namespace

std::string addForwardingFields(std::string_view head, std::string_view clientAddr,
                                std::string_view proto, std::string_view host) {
  std::string_view rest = head;
  // Empty lines before the request line stay where they are.
  std::optional<Line> requestLine;
  while ((requestLine = nextLine(rest)) && requestLine->text.empty()) {
  }
  if (!requestLine) return std::string(head);
  std::string_view eol = requestLine->whole.ends_with("\r\n") ? "\r\n" : "\n";
  std::size_t fieldsStart = head.size() - rest.size();
  const std::size_t room = head.size() + clientAddr.size() + proto.size() + host.size() + 64;

  if (std::size_t end = endOfPlainHead(head, fieldsStart); end != std::string_view::npos) {
    std::string out;
    out.reserve(room);
    out.append(head.substr(0, end));
    appendField(out, names[forwardedFor], clientAddr, eol);
    appendField(out, names[forwardedProto], proto, eol);
    if (!host.empty()) appendField(out, names[forwardedHost], host, eol);
    out.append(head.substr(end));
    return out;
  }

  std::vector<Field> fields;
  fields.reserve(32);
  std::optional<Line> blank;
  while (auto l = nextLine(rest)) {
    if (l->text.empty()) {
      blank = l;
      break;
    }
    bool continuation = l->text.front() == ' ' || l->text.front() == '\t';
    if (continuation && !fields.empty()) {
      Field& f = fields.back();
      f.whole = std::string_view(f.whole.data(), f.whole.size() + l->whole.size());
      if (f.kind == forwardedFor) {
        f.value += ' ';
        f.value += base::trimSpaceTab(l->text);
      }
      continue;
    }
    Field f{l->whole, {}, other, {}};
    if (std::size_t colon = l->text.find(':'); colon != std::string_view::npos && !continuation) {
      f.name = l->text.substr(0, colon);
      f.kind = f.name.empty() ? other : classify(f.name);
      if (f.kind == forwardedFor)
        f.value = std::string(base::trimSpaceTab(l->text.substr(colon + 1)));
    }
    fields.push_back(std::move(f));
  }
  if (!blank) return std::string(head);
  for (Field& f : fields) {
    if (f.kind == forwardedFor) f.value = std::string(base::trimSpaceTab(f.value));
  }

  // The values of each kind: X-Forwarded-For combined with the client's
  // address, the other two replaced.
  std::string forList;
  for (const Field& f : fields) {
    if (f.kind != forwardedFor || f.value.empty()) continue;
    forList += f.value;
    forList += ", ";
  }
  forList += clientAddr;
  const std::array<std::string_view, 3> values{forList, proto, host};

  std::string out;
  out.reserve(room + forList.size());
  out.append(head.substr(0, fieldsStart));
  std::array<bool, 3> written{};
  auto write = [&](std::string_view name, Which w) {
    written[w] = true;
    if (w == forwardedHost && host.empty()) return;
    appendField(out, name, values[w], eol);
  };
  for (const Field& f : fields) {
    const Which w = f.kind;
    if (w == other) {
      out.append(f.whole);
    } else if (!written[w]) {
      write(f.name, w);
    }
  }
  for (std::size_t w = 0; w < names.size(); ++w) {
    if (!written[w]) write(names[w], static_cast<Which>(w));
  }
  out.append(blank->whole);
  out.append(rest);
  return out;
}

}  // namespace quorvane::relay
