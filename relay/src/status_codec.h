// The runtime's status request and its answer on the wire, integers least significant byte
// first, strings as a u16 length and their bytes:
//   request   the request header with object id -1, module id 0 and method id 1. No stub has a
//             negative id, so a runtime that does not know the request finds no object for it
//             and answers "no reply": the asking side learns that its peer does not answer
//             status requests, and the connection goes on.
//   answer    u32 magic "RSTA", u32 version 1, i64 pid, i64 taken, u8 truncated,
//             u32 endpoint count, per endpoint: name, address, i64 since;
//             u32 connection count, per connection: u8 server, u8 connected, peer, i64 pid,
//             i64 uid, i64 since, u64 bytes sent, received, frames sent, received, u32 calls
//             out, u32 calls in, u64 faults, u32 proxy count, per proxy: interface name,
//             i32 object id, i32 count; then the stubs likewise.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <relay/bytestream.h>
#include <relay/status.h>

namespace vexo::basekit::relay::detail {

constexpr int kStatusObjectId = -1;
constexpr int kStatusMethod = 1;
constexpr unsigned kStatusRequestSize = 9;

// The answer to a status request, at most `maxBytes` long: connections that do not fit are left
// out (from the last one on) and `truncated` is set.
std::shared_ptr<ByteStream> EncodeStatus(const ProcessStatus& status, std::size_t maxBytes);

// Decodes an answer from the peer (untrusted): empty text on success, else what is wrong.
std::string DecodeStatus(ByteStream& answer, ProcessStatus& out);

}  // namespace vexo::basekit::relay::detail
