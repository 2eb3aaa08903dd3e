// The request side of the CQL decoder: one handler per client opcode that has one, the pending
// state each accepted request leaves until its response arrives, and the prepared-statement cache
// that ties an EXECUTE to the PREPARE that made its id.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/digest/digest.h"
#include "proto/cstar/frame.h"
#include "proto/cstar/held.h"
#include "proto/cstar/response.h"

namespace ks::cstar {

// What the frame reader is told after a response: 0 from the states of QUERY, PREPARE, EXECUTE
// and BATCH, 1 from those of OPTIONS, STARTUP and AUTH_RESPONSE.
using procResponseAction = uint8_t;

// A request waiting for its response, kept in the connection's pendingEvents under its stream id.
// A pending state owns every byte it needs: it holds its request frame (whose buffer the frame
// reader does not reuse) or copies of the statement texts, never a view into a reused buffer.
class pendingState {
 public:
  virtual ~pendingState() = default;
  // The query events of the answered request (event.cpp), built once its response is recorded.
  // Runs at most once per state: the QUERY and BATCH states digest their statement texts in
  // place, so a second run would digest a digest.
  virtual std::vector<QueryEvent> getQueryEvents(CassaConnectionState& conn) = 0;
  // Records the response handler's value (absent: monostate) in the state and, for some answers,
  // in the connection (user, db).
  virtual procResponseAction processResponse(const responseValue& rsp, CassaConnectionState& conn) = 0;
  // The bytes the state keeps in memory: itself, its strings' and containers' storage and the
  // frame it holds, if any. The connection charges this against its pending budget.
  virtual size_t HeldBytes() const = 0;
};

// The ERROR code as the events carry it: upper-case hexadecimal, at least four digits.
std::string errorCode(uint64_t code);

struct dtQuery : pendingState {
  std::string text;  // the statement as it came in the body
  FramePtr req;      // ts is the request time
  core::Time rspTs{};
  std::string db;  // the keyspace a Rows result names
  std::string errcode;
  uint64_t rowCount = 0;
  uint32_t warnings = 0;
  std::vector<QueryEvent> getQueryEvents(CassaConnectionState& conn) override;
  procResponseAction processResponse(const responseValue& rsp, CassaConnectionState& conn) override;
  size_t HeldBytes() const override;
};

struct dtPrepare : pendingState {
  std::string text;  // when sampling is on
  std::string digest;
  std::string verb;
  uint64_t queryID = 0;
  std::vector<digest::Tag> tags;
  FramePtr req;
  core::Time rspTs{};
  std::string errcode;
  bool truncated = false;
  bool validText = false;  // text holds the full statement
  std::string textEmptyReason;
  // The cache entry a Prepared result made, which took the text (the event shares it).
  std::shared_ptr<const prepStmt> stored;
  std::vector<QueryEvent> getQueryEvents(CassaConnectionState& conn) override;
  procResponseAction processResponse(const responseValue& rsp, CassaConnectionState& conn) override;
  size_t HeldBytes() const override;
};

struct dtExecute : pendingState {
  std::string prepareID;
  std::string errcode;
  core::Time reqTs{};
  core::Time rspTs{};
  uint64_t rowCount = 0;
  uint32_t warnings = 0;
  std::vector<std::optional<std::string>> values;  // absent: null or not set
  std::vector<QueryEvent> getQueryEvents(CassaConnectionState& conn) override;
  procResponseAction processResponse(const responseValue& rsp, CassaConnectionState& conn) override;
  size_t HeldBytes() const override;
};

struct dtBatch : pendingState {
  std::vector<std::string> queries;      // texts of the statements given as text, in body order
  std::vector<std::string> prepareIDs;   // ids of the statements given as prepared ids
  FramePtr req;                          // its body emptied once the texts and ids are copied
  core::Time rspTs{};
  std::string errcode;
  uint32_t warnings = 0;
  std::vector<QueryEvent> getQueryEvents(CassaConnectionState& conn) override;
  procResponseAction processResponse(const responseValue& rsp, CassaConnectionState& conn) override;
  size_t HeldBytes() const override;
};

struct dtOptions : pendingState {
  std::vector<QueryEvent> getQueryEvents(CassaConnectionState&) override { return {}; }
  procResponseAction processResponse(const responseValue&, CassaConnectionState&) override { return 1; }
  size_t HeldBytes() const override { return BlockBytes(sizeof *this); }
};
struct dtStartup : pendingState {
  std::vector<QueryEvent> getQueryEvents(CassaConnectionState&) override { return {}; }
  procResponseAction processResponse(const responseValue&, CassaConnectionState&) override { return 1; }
  size_t HeldBytes() const override { return BlockBytes(sizeof *this); }
};
struct dtAuthResponse : pendingState {
  std::string user;
  std::vector<QueryEvent> getQueryEvents(CassaConnectionState&) override { return {}; }
  procResponseAction processResponse(const responseValue& rsp, CassaConnectionState& conn) override;
  size_t HeldBytes() const override;
};

// What a request handler returns: whether the frame is accepted and the state it leaves, if any.
struct reqResult {
  bool accepted = false;
  std::unique_ptr<pendingState> state;
};

reqResult procStartup(const FramePtr& f);
reqResult procOptions(const FramePtr& f);
reqResult procQuery(const FramePtr& f);
reqResult procPrepare(const FramePtr& f);
reqResult procExecute(const FramePtr& f);
reqResult procBatch(const FramePtr& f);
reqResult procAuthResponse(const FramePtr& f);

// One entry of the prepared-statement cache.
struct prepStmt {
  uint64_t queryID = 0;
  std::string verb;
  std::string db;    // the Prepared result's keyspace, else the connection's
  std::string text;  // when validText
  std::vector<fieldType> fields;  // bound-variable types, when the text splits at its "?" markers
  std::vector<size_t> partsLen;   // byte lengths of the pieces between the markers
  bool validText = false;
};

// The prepared statements seen, by id, shared by every connection. It holds at most its capacity
// (kPrepStmtCacheCap) entries and at most its byte budget (kPrepStmtCacheBytes: the ids, texts and
// types the entries hold), and drops the least recently used entries to make room, so that a peer
// preparing without end, or with huge texts, cannot grow it without bound; Evicted counts the
// entries dropped for room. An entry larger than the whole budget is not kept. Safe for use from
// any thread. A reader shares the entry: the look-up costs the same whatever the entry's size, and
// the entry stays valid for its holder after it is replaced or dropped.
inline constexpr size_t kPrepStmtCacheCap = 10000;
inline constexpr size_t kPrepStmtCacheBytes = 32u << 20;
class PrepStmtCache {
 public:
  explicit PrepStmtCache(size_t cap = kPrepStmtCacheCap, size_t bytes = kPrepStmtCacheBytes) : cap_(cap), budget_(bytes) {}
  // The entry, or null; marks it as recently used.
  std::shared_ptr<const prepStmt> Get(std::string_view id);
  // Adds or replaces; returns the entry, shared (also when it is too large to be kept).
  std::shared_ptr<const prepStmt> Put(std::string id, prepStmt entry);
  size_t Size() const;
  size_t Bytes() const;
  uint64_t Evicted() const;
  void Clear();

 private:
  using Order = std::list<std::string>;
  struct Slot {
    std::shared_ptr<const prepStmt> entry;
    Order::iterator pos;
    size_t bytes = 0;
  };
  void EvictOldest();  // with mu_ held
  const size_t cap_, budget_;
  mutable std::mutex mu_;
  Order order_;  // most recently used first
  struct IdHash {
    using is_transparent = void;
    size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  std::unordered_map<std::string, Slot, IdHash, std::equal_to<>> map_;
  size_t bytes_ = 0;
  uint64_t evicted_ = 0;
};
PrepStmtCache& prepStmtCache();

}  // namespace ks::cstar
