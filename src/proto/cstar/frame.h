// One CQL frame as the frame reader hands it to a handler, the decoder state of one client
// connection, and the decoder's package settings.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/digest/digest.h"
#include "core/duration.h"
#include "proto/cstar/event.h"
#include "proto/tcp/sniffer/offset.h"

namespace ks::cstar {

using opcodeType = uint8_t;

// A frame owns its (decompressed) body. Request handlers keep the frame they accept in their
// pending state, through the shared pointer, and may empty its body once they hold what they need;
// the frame reader hands every frame in a buffer of its own and never reuses one that a pending
// state holds.
struct cassaFrame {
  core::Time ts{};        // when the frame was seen; the zero time when unknown
  std::string body;       // the whole body, decompressed
  uint32_t warnings = 0;  // of a response frame, passed on unchanged
  uint16_t stream = 0;
  uint8_t version = 0;    // 3, 4, ... without the direction bit
  uint8_t flags = 0;
  opcodeType opcode = 0;
};
using FramePtr = std::shared_ptr<cassaFrame>;

class pendingState;

using CassaTransactionState = uint8_t;

// The most the pending requests of one connection may hold: what their states keep (texts,
// values, digests, the containers holding them and the frames they hold) and a fixed share each
// for the connection's own record of them.
inline constexpr size_t kMaxPendingBytes = 16u << 20;
inline constexpr size_t kPendingOverheadBytes = 512;
using compressionType = uint8_t;

// The decoder state of one client connection. The handlers and pending states read origin, user
// and db and write user and db; the rest belongs to the frame reader and the connection code. The
// frames of one connection are handled one at a time.
struct CassaConnectionState {
  std::string origin;
  std::string user;  // written when an AUTH_SUCCESS answers an AUTH_RESPONSE
  std::string db;    // written when a Set_keyspace result answers a QUERY or EXECUTE
  core::Time onRequestTs{};
  core::Time onResponseTs{};
  // The requests waiting for their answers, by stream id, and what they hold in all: a new
  // request that would take the total past kMaxPendingBytes is not accepted (and counted), so
  // that a client that never sees its answers cannot grow the state without bound.
  struct Pending {
    std::unique_ptr<pendingState> state;
    size_t bytes = 0;
  };
  std::map<uint16_t, Pending> pendingEvents;
  size_t pendingBytes = 0;
  uint64_t refusedRequests = 0;
  EventQueue Events;  // the events of answered requests, oldest first, for the connection code
  sniffer::Offset reqOffset;
  sniffer::Offset rspOffset;
  CassaTransactionState state = 0;
  compressionType compressAlgo = 0;
};

// Package settings: set, if at all, before frames flow; nothing in this program changes them.
extern bool samplingEnabled;                  // false: statement texts are not kept
extern digest::SqlDigestFlags cqlDigestFlags;  // no bits; the CQL digester adds its own
extern core::Duration slowQueryThreshold;     // 100 ms

}  // namespace ks::cstar
