// What the frame reader does with each whole frame of a client connection: a request goes to its
// opcode's handler and leaves its pending state under the frame's stream id; a response goes to
// its opcode's handler, then to the pending state of its stream, whose query events are queued on
// the connection's Events. The frames of one connection are handed over one at a time, in the
// order they were seen.
#pragma once

#include "proto/cstar/frame.h"

namespace ks::cstar {

// Whether the request's handler accepted it. A pending state already kept for the stream (a
// request never answered) is replaced. Opcodes without a request handler are not accepted, nor is
// a request whose state would take the connection's pending bytes past kMaxPendingBytes (counted
// in refusedRequests, and dropping the stream's earlier state all the same): a QUERY, or a
// PREPARE when sampling is on, whose body alone would take them past it is refused before it is read.
bool onRequest(CassaConnectionState& conn, const FramePtr& f);

// The number of events queued for the response. A response on a stream with no pending state
// (its request was refused or not seen) yields none; the state is dropped once answered.
size_t onResponse(CassaConnectionState& conn, const cassaFrame& f);

}  // namespace ks::cstar
