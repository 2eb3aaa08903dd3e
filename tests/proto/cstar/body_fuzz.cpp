// Fuzz target over CQL request and response bodies. The first byte picks the opcode whose handler
// reads the rest; a request's pending state then takes the same bytes decoded as a RESULT, and an
// EXECUTE's values are rendered with the type id of the last byte, and the state's query events
// are built. A first byte of 0xff
// renders the rest as one value (two bytes of type id, then the value).
// The fuzz target is built against a log header of its own (fuzz-include/log/log.h) that formats
// every line and drops it.
#include <cstddef>
#include <cstdint>
#include <string>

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
  if (size < 1) return 0;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 0xff) {
    if (body.size() >= 2) build(static_cast<fieldType>((uint8_t(body[0]) << 8) | uint8_t(body[1])), std::string_view(body).substr(2));
    return 0;
  }
  const auto& table = opcodeTable();
  auto row = table.find(static_cast<opcodeType>(data[0] & 0x1f));
  if (row == table.end()) return 0;
  auto f = std::make_shared<cassaFrame>();
  f->body = body;
  f->version = (data[0] & 0x20) ? 3 : 4;
  f->opcode = row->first;
  if (row->second.procRsp) {
    row->second.procRsp(*f);
    return 0;
  }
  if (!row->second.procReq) return 0;
  reqResult r = row->second.procReq(f);
  if (!r.state) return 0;
  if (auto* e = dynamic_cast<dtExecute*>(r.state.get())) {
    const fieldType t = body.empty() ? 0 : static_cast<uint8_t>(body.back());
    for (const auto& v : e->values) build(t, v ? std::optional<std::string_view>(*v) : std::nullopt);
  }
  CassaConnectionState conn;
  cassaFrame rsp;
  rsp.body = body;
  rsp.version = f->version;
  r.state->processResponse(procResult(rsp), conn);
  f->ts = ks::core::FromUnixNano(1);
  if (auto* e = dynamic_cast<dtExecute*>(r.state.get())) e->reqTs = f->ts;
  for (const QueryEvent& e : r.state->getQueryEvents(conn)) {
    if (e.Digest().size() > body.size() + 32) __builtin_trap();  // a digest never outgrows its statement
  }
  return 0;
}
