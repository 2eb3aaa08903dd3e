#include "proto/cstar/connection.h"

#include "proto/cstar/opcode.h"

namespace ks::cstar {

bool onRequest(CassaConnectionState& conn, const FramePtr& f) {
  const auto& table = opcodeTable();
  auto row = table.find(f->opcode);
  if (row == table.end() || !row->second.isRequest || !row->second.procReq) return false;
  reqResult r = row->second.procReq(f);
  if (!r.accepted) return false;
  if (auto old = conn.pendingEvents.find(f->stream); old != conn.pendingEvents.end()) {
    conn.pendingBytes -= old->second.bytes;
    conn.pendingEvents.erase(old);
  }
  if (r.state) {
    const size_t bytes = f->body.size() + kPendingOverheadBytes;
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
