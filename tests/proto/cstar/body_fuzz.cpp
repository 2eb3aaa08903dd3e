// Fuzz target over a CQL client connection: the input is a sequence of frames, each going through
// the connection's request or response step as the frame reader hands them over, so that a
// request and its answer are separate parts (a PREPARE answered by a Prepared RESULT, a QUERY,
// EXECUTE or BATCH answered by an ERROR, requests never answered, answers to no request).
//
// A frame of the input: a kind byte (the opcode in its low five bits; 0x20: protocol version 3,
// else 4), a stream byte, a three-byte big-endian body length (cut to what is left) and the body.
// A kind of 0xff renders the body as one value instead: two bytes of type id, then the value.
// Besides the sanitizers' checks: a digest never outgrows its statement, an event keeps at most
// kMaxEventTags tags, and the connection's pending requests and queued events keep to their bounds.
//
// The fuzz target is built against a log header of its own (fuzz-include/log/log.h) that formats
// every line and drops it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "proto/cstar/connection.h"
#include "proto/cstar/opcode.h"
#include "proto/cstar/render.h"

using namespace ks::cstar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool seeded = [] {
    samplingEnabled = true;
    prepStmtCache().Put("p", prepStmt{.text = "a = ? and b = ?", .fields = {9, 13}, .partsLen = {4, 7, 0}, .validText = true});
    return true;
  }();
  (void)seeded;
  const auto& table = opcodeTable();
  CassaConnectionState conn;
  size_t requestBytes[256] = {};  // of the last request on each stream
  int64_t now = 1;
  while (size >= 5) {
    const uint8_t kind = data[0];
    const uint16_t stream = data[1];
    const size_t len = std::min(size - 5, (size_t{data[2]} << 16) | (size_t{data[3]} << 8) | data[4]);
    std::string body(reinterpret_cast<const char*>(data) + 5, len);
    data += 5 + len, size -= 5 + len;
    if (kind == 0xff) {
      if (body.size() >= 2) build(static_cast<fieldType>((uint8_t(body[0]) << 8) | uint8_t(body[1])), std::string_view(body).substr(2));
      continue;
    }
    auto row = table.find(static_cast<opcodeType>(kind & 0x1f));
    if (row == table.end()) continue;
    auto f = std::make_shared<cassaFrame>();
    f->body = std::move(body);
    f->version = (kind & 0x20) ? 3 : 4;
    f->opcode = row->first;
    f->stream = stream;
    f->ts = ks::core::FromUnixNano(now += 1000);
    if (row->second.isRequest) {
      // A request the handler refuses leaves the stream's pending one (and its size) as it was.
      const size_t bytes = f->body.size();
      if (onRequest(conn, f)) requestBytes[stream] = bytes;
      if (conn.pendingBytes > kMaxPendingBytes) __builtin_trap();
      continue;
    }
    if (!conn.pendingEvents.count(stream)) {
      if (row->second.procRsp) row->second.procRsp(*f);  // an answer to no request: its handler alone
      continue;
    }
    const size_t n = onResponse(conn, *f);
    if (conn.Events.size() > kMaxQueuedEvents) __builtin_trap();
    // The statements of a QUERY, PREPARE or BATCH lie in its body (an EXECUTE's digest, and a
    // BATCH's for a prepared id, is its PREPARE's).
    size_t k = 0;
    for (auto it = conn.Events.end(); k < std::min(n, conn.Events.size()); k++) {
      --it;
      if ((it->Action() == "query" || it->Action() == "prepare") && it->Digest().size() > requestBytes[stream])
        __builtin_trap();
      if (it->Tags().size() > kMaxEventTags) __builtin_trap();
    }
  }
  return 0;
}
