/*
 * Checks addForwardingFields, which rewrites the raw bytes of a request head so that the next hop
 * learns the client's address, the scheme and the host asked for. The table compares whole outputs
 * byte by byte, so it also pins down what must stay untouched: spacing, field order, line ends and
 * anything after the head. The last test feeds a result to HeadReader and looks at the parsed
 * fields, to show that the edited bytes still form one complete head.
 */
#include "relay/forwarding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpwire/head_reader.hpp"

namespace quorvane::relay {
namespace {

// One row: a name for failure messages, the input and the complete expected output. The host comes
// last with a default, so only rows about a request without one have to set it.
struct Case {
  std::string what, head, want;
  std::string host = "demo.localhost:8080";
};

// The lines expected when none of the three fields is present, in the order they are added. Each
// ends in CRLF, so a row appends just the empty line; rows with LF ends or with some fields
// present spell their lines out.
const std::string added =
    "X-Forwarded-For: 203.0.113.7\r\nX-Forwarded-Proto: http\r\nX-Forwarded-Host: "
    "demo.localhost:8080\r\n";

TEST(AddForwardingFields, Table) {
  for (const auto& c : std::vector<Case>{
           {"absent: added before the empty line, the rest untouched",
            "GET /a?b HTTP/1.1\r\nHost: demo.localhost:8080\r\nuser-agent:  odd   spacing \r\n\r\n",
            "GET /a?b HTTP/1.1\r\nHost: demo.localhost:8080\r\nuser-agent:  odd   spacing \r\n" +
                added + "\r\n"},
           {"appended to one field, in its place, its name as written",
            "GET / HTTP/1.1\r\nx-forwarded-for:10.0.0.1 \r\nHost: demo.localhost:8080\r\n\r\n",
            "GET / HTTP/1.1\r\nx-forwarded-for: 10.0.0.1, 203.0.113.7\r\nHost: "
            "demo.localhost:8080\r\n"
            "X-Forwarded-Proto: http\r\nX-Forwarded-Host: demo.localhost:8080\r\n\r\n"},
           {"several fields combined into the first, empty ones left out",
            "GET / HTTP/1.1\r\nX-Forwarded-For: 10.0.0.1, 10.0.0.2\r\nHost: "
            "h\r\nX-Forwarded-For:\r\n"
            "X-FORWARDED-FOR: 2001:db8::1\r\n\r\n",
            "GET / HTTP/1.1\r\nX-Forwarded-For: 10.0.0.1, 10.0.0.2, 2001:db8::1, "
            "203.0.113.7\r\nHost: h\r\n"
            "X-Forwarded-Proto: http\r\nX-Forwarded-Host: demo.localhost:8080\r\n\r\n"},
           {"only empty values: the address alone",
            "GET / HTTP/1.1\r\nX-Forwarded-For:   \r\nHost: h\r\n\r\n",
            "GET / HTTP/1.1\r\nX-Forwarded-For: 203.0.113.7\r\nHost: h\r\nX-Forwarded-Proto: "
            "http\r\n"
            "X-Forwarded-Host: demo.localhost:8080\r\n\r\n"},
           {"proto and host replaced in place, repeats removed",
            "GET / HTTP/1.1\r\nX-Forwarded-Proto: https\r\nHost: h\r\nX-Forwarded-Host: "
            "evil.example\r\n"
            "x-forwarded-proto: gopher\r\nAccept: */*\r\n\r\n",
            "GET / HTTP/1.1\r\nX-Forwarded-Proto: http\r\nHost: h\r\nX-Forwarded-Host: "
            "demo.localhost:8080\r\n"
            "Accept: */*\r\nX-Forwarded-For: 203.0.113.7\r\n\r\n"},
           {"obs-fold of another field kept as is",
            "GET / HTTP/1.1\r\nHost: h\r\nX-Long: one\r\n  two\r\n\tthree\r\n\r\n",
            "GET / HTTP/1.1\r\nHost: h\r\nX-Long: one\r\n  two\r\n\tthree\r\n" + added + "\r\n"},
           {"obs-fold of a forwarding field: joined with one space",
            "GET / HTTP/1.1\r\nX-Forwarded-For: 10.0.0.1,\t\r\n   10.0.0.2\r\nX-Forwarded-Host: "
            "a\r\n b\r\nHost: h\r\n\r\n",
            "GET / HTTP/1.1\r\nX-Forwarded-For: 10.0.0.1, 10.0.0.2, 203.0.113.7\r\n"
            "X-Forwarded-Host: demo.localhost:8080\r\nHost: h\r\nX-Forwarded-Proto: http\r\n\r\n"},
           {"LF line ends: the added lines end in LF",
            "GET / HTTP/1.1\nHost: h\nX-Forwarded-For: 10.0.0.1\n\n",
            "GET / HTTP/1.1\nHost: h\nX-Forwarded-For: 10.0.0.1, 203.0.113.7\nX-Forwarded-Proto: "
            "http\n"
            "X-Forwarded-Host: demo.localhost:8080\n\n"},
           {"empty lines before the request line and bytes after the head kept",
            "\r\n\nPOST / HTTP/1.1\r\nHost: h\r\n\r\nbody\r\n\r\nX-Forwarded-For: not a field",
            "\r\n\nPOST / HTTP/1.1\r\nHost: h\r\n" + added +
                "\r\nbody\r\n\r\nX-Forwarded-For: not a field"},
           {"near names are other fields",
            "GET / HTTP/1.1\r\nX-Forwarded-For-Real: 1\r\nX-Forwarded-For : 2\r\nForwarded: "
            "for=1.2.3.4\r\n\r\n",
            "GET / HTTP/1.1\r\nX-Forwarded-For-Real: 1\r\nX-Forwarded-For : 2\r\nForwarded: "
            "for=1.2.3.4\r\n" +
                added + "\r\n"},
           {"no host: any X-Forwarded-Host removed, none added",
            "GET / HTTP/1.0\r\nX-Forwarded-Host: evil.example\r\n\r\n",
            "GET / HTTP/1.0\r\nX-Forwarded-For: 203.0.113.7\r\nX-Forwarded-Proto: http\r\n\r\n",
            ""},
           {"LF line ends, no host, none present: two lines added in LF",
            "GET / HTTP/1.0\nA: b\n\nrest", "GET / HTTP/1.0\nA: b\nX-Forwarded-For: 203.0.113.7\nX-Forwarded-Proto: http\n\nrest",
            ""},
           {"not a whole head: unchanged", "GET / HTTP/1.1\r\nHost: h\r\n",
            "GET / HTTP/1.1\r\nHost: h\r\n"},
           {"nothing but empty lines: unchanged", "\r\n\r\n", "\r\n\r\n"},
       }) {
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
    EXPECT_EQ(addForwardingFields(c.head, "203.0.113.7", "http", c.host), c.want) << c.what;
  }
}

TEST(AddForwardingFields, TheResultReadsAsTheSameRequest) {
  // One field to append to, one to replace and one to add, with a Cookie line between them that
  // must come through unchanged.
  const std::string head =
      "GET /x?y=1 HTTP/1.1\r\nHost: demo.localhost\r\nX-Forwarded-For: 10.0.0.1\r\nCookie: a=1\r\n"
      "X-Forwarded-Proto: ftp\r\n\r\n";
  // An IPv6 address is passed and expected without brackets, as X-Forwarded-For carries it by
  // custom.
  std::string out = addForwardingFields(head, "::1", "https", "demo.localhost");
  httpwire::HeadReader reader;
  // ASSERT, because the checks below read the parsed head and mean nothing unless it is complete.
  ASSERT_EQ(reader.feed(out), httpwire::HeadReader::Status::done);
  // The input has no body, so the head must take up all of the output. An empty line put in too
  // early would make it shorter.
  EXPECT_EQ(reader.headSize(), out.size());
  const auto& f = reader.head().fields;
  // Comparing the whole list of values also shows that the field occurs once: a second line added
  // beside the client's would give two entries.
  EXPECT_EQ(f.at("X-Forwarded-For"), (base::FieldValues{"10.0.0.1, ::1"}));
  EXPECT_EQ(f.at("X-Forwarded-Proto"), (base::FieldValues{"https"}));
  EXPECT_EQ(f.at("X-Forwarded-Host"), (base::FieldValues{"demo.localhost"}));
  EXPECT_EQ(f.at("Cookie"), (base::FieldValues{"a=1"}));
  EXPECT_EQ(reader.head().target, "/x?y=1");
}

}  // namespace
}  // namespace quorvane::relay
