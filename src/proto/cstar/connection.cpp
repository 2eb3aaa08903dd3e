#include "proto/cstar/connection.h"

#include "proto/cstar/opcode.h"

namespace ks::cstar {

namespace {

// The least the request of f would keep once accepted, known from the frame's length alone: a
// QUERY keeps its text, a PREPARE its text when sampling is on (each its body but a few bytes of
// other fields). Other requests may keep much less than their body: they are charged once read.
size_t LeastHeld(const cassaFrame& f) {
  constexpr size_t kFields = 64;  // more than a QUERY's or PREPARE's fields beside the text
  switch (f.opcode) {
    case 0x07:
      return f.body.size() > kFields ? f.body.size() - kFields : 0;
    case 0x09:
      return samplingEnabled && f.body.size() > kFields ? f.body.size() - kFields : 0;
    default:
      return 0;
  }
}

}  // namespace

bool onRequest(CassaConnectionState& conn, const FramePtr& f) {
  const auto& table = opcodeTable();
  auto row = table.find(f->opcode);
  if (row == table.end() || !row->second.isRequest || !row->second.procReq) return false;
  // The stream's unanswered request, which an accepted or refused one replaces.
  const auto old = conn.pendingEvents.find(f->stream);
  const size_t replaced = old == conn.pendingEvents.end() ? 0 : old->second.bytes;
  auto dropOld = [&] {
    if (old == conn.pendingEvents.end()) return;
    conn.pendingBytes -= replaced;
    conn.pendingEvents.erase(old);
  };
  // Refused before its body is read when its length alone takes it past the budget.
  if (conn.pendingBytes - replaced + LeastHeld(*f) + kPendingOverheadBytes > kMaxPendingBytes) {
    dropOld();
    conn.refusedRequests++;
    return false;
  }
  reqResult r = row->second.procReq(f);
  if (!r.accepted) return false;
  dropOld();
  if (r.state) {
    const size_t bytes = r.state->HeldBytes() + kPendingOverheadBytes;
    if (conn.pendingBytes + bytes > kMaxPendingBytes) {
      conn.refusedRequests++;
      return false;
    }
    conn.pendingEvents[f->stream] = {std::move(r.state), bytes};
    conn.pendingBytes += bytes;
  }
  return true;
}

size_t onResponse(CassaConnectionState& conn, const cassaFrame& f) {
  auto pending = conn.pendingEvents.find(f.stream);
  if (pending == conn.pendingEvents.end()) return 0;
  std::unique_ptr<pendingState> state = std::move(pending->second.state);
  conn.pendingBytes -= pending->second.bytes;
  conn.pendingEvents.erase(pending);
  responseValue v;
  const auto& table = opcodeTable();
  if (auto row = table.find(f.opcode); row != table.end() && !row->second.isRequest && row->second.procRsp) {
    v = row->second.procRsp(f);
  }
  state->processResponse(v, conn);
  std::vector<QueryEvent> events = state->getQueryEvents(conn);
  for (QueryEvent& e : events) conn.Events.Push(std::move(e));
  return events.size();
}

}  // namespace ks::cstar
