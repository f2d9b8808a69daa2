// The forwarding fields the relay adds to the first request head of a public
// connection, so that the application behind the tunnel learns who asked and
// how: X-Forwarded-For, X-Forwarded-Proto and X-Forwarded-Host. A pure
// function on the head's bytes.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::relay {

// `head`: the request head as it came, from the request line (after any empty
// lines before it) to the empty line that ends it, that line included; found
// as httpwire::HeadReader finds it.
// Returns it with:
//   X-Forwarded-For    the values of every X-Forwarded-For field combined
//                      into one list (RFC 9110 section 5.3: the field values,
//                      each trimmed, empty ones left out, joined with ", "),
//                      then `clientAddr`; written in place of the first such
//                      field, the others removed;
//   X-Forwarded-Proto  `proto`, in place of the first such field, the others
//                      removed;
//   X-Forwarded-Host   `host` (the host the request was routed by, as the
//                      client wrote it), likewise; with an empty `host` any
//                      such field is removed and none added.
// A field that was absent is added just before the empty line. Field names
// match in any letter case and a rewritten field keeps its name as written;
// a field's obs-fold continuation lines belong to it (each fold becomes one
// space in the combined value). Every other byte is kept as it came. Lines
// written by the function end like the request line (CRLF or LF). Bytes
// after the empty line (a body, or raw bytes) follow unchanged; input that
// does not hold a whole head is returned unchanged.
std::string addForwardingFields(std::string_view head, std::string_view clientAddr,
                                std::string_view proto, std::string_view host);

}  // namespace quorvane::relay
