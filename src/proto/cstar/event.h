// The CQL decoder's query events: the record, its duration rule and the id of statements executed
// without a known PREPARE. The events are built by the pending states (request.h) once the response
// to their request is in.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/digest/digest.h"
#include "core/duration.h"
#include "proto/query/query_event.h"

namespace ks::cstar {

// The query id of an EXECUTE whose prepared id is not in the cache: the id of the text
// "unknown prepared statement" (ident::IDFromString), kept as a constant so that nothing is
// computed at start; a test checks it against the text.
inline constexpr uint64_t kUnknownPreparedStatementID = 0x4cf73f7d53fb0056;
inline constexpr std::string_view kUnknownPreparedStatementDigest = "unknown prepared statement";

// The duration of a request answered at rsp. Either time being the zero time, or a difference
// outside 1 µs .. 1 s (both included), gives 1 µs: a response more than one second after its
// request, or one that comes before it, is reported as 1 µs and not as its real duration.
core::Duration calcDuration(core::Time req, core::Time rsp);

// The most tags an event (and a pending PREPARE) keeps: the first ones of its statement's
// comments. A statement of many small tags would otherwise hold some 16 times its size in them.
inline constexpr size_t kMaxEventTags = 256;

struct prepStmt;

// The statement text of an event: a text of its own, or the text of a prepared statement shared
// with its cache entry, as it stands or with the renderings of the bound values in place of its
// "?" markers. A shared text costs the event its renderings, not a copy of the prepared text
// however long that is; str() joins the pieces.
class EventText {
 public:
  EventText() = default;
  EventText(std::string own) : own_(std::move(own)) {}
  // The entry's text as it stands.
  explicit EventText(std::shared_ptr<const prepStmt> entry) : entry_(std::move(entry)) {}
  // The entry's pieces (its partsLen) each followed by the next rendering, as long as renderings
  // last: rendering i is values[ends[i-1] .. ends[i]).
  EventText(std::shared_ptr<const prepStmt> entry, std::string values, std::vector<uint32_t> ends)
      : entry_(std::move(entry)), values_(std::move(values)), ends_(std::move(ends)) {}

  std::string str() const;
  size_t size() const;
  bool empty() const { return size() == 0; }
  // Its own blocks and the shared text's: an event may keep an entry alive after the cache drops it.
  size_t HeldBytes() const;

 private:
  // Calls f(piece) for each piece of the text in turn.
  template <class F>
  void Pieces(F&& f) const;
  std::string own_;
  std::shared_ptr<const prepStmt> entry_;
  std::string values_;
  std::vector<uint32_t> ends_;
};

struct QueryEvent final : query::QueryEvent {
  uint64_t query = 0;
  std::string origin;
  std::string user;
  std::string db;      // keyspace
  std::string action;  // "query", "prepare" or "execute"
  std::string verb;
  EventText text;  // the statement text, possibly rebuilt or reduced, or empty
  std::string digest;
  std::string errcode;  // the ERROR code ("%04X"), empty on success
  core::Time timestamp{};
  core::Duration duration{};
  std::vector<digest::Tag> tags;
  uint64_t rowCount = 0;
  uint32_t warnings = 0;
  bool blacklist = false;  // never set by this decoder
  bool truncated = false;  // the digester cut the digest
  std::string textEmptyReason;  // "sampling-disabled" when sampling is off

  std::string Action() const override { return action; }
  uint64_t AffectedRows() const override { return rowCount; }
  std::string ApplicationName() const override { return {}; }
  bool BadIndexFlag() const override { return false; }
  std::string ConnectionId() const override { return {}; }
  std::string Database() const override { return db; }
  std::string Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return truncated; }
  core::Duration Duration() const override { return duration; }
  std::string Error() const override { return errcode; }
  uint64_t ExaminedRows() const override { return 0; }
  bool IsBlacklisted() const override { return blacklist; }
  bool IsCursorOp() const override { return false; }
  core::Duration LockTime() const override { return {}; }
  bool NoIndexFlag() const override { return false; }
  std::string Origin() const override { return origin; }
  uint64_t QueryID() const override { return query; }
  bool SlowQueryFlag() const override;  // duration above slowQueryThreshold
  std::vector<digest::Tag> Tags() const override { return tags; }
  std::string Text() const override { return text.str(); }
  std::string TextEmptyReason() const override { return textEmptyReason; }
  bool TextIsEmpty() const override { return text.empty(); }
  core::Time Timestamp() const override { return timestamp; }
  std::string User() const override { return user; }
  std::string Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }
};

// The query events of one connection's answered requests, oldest first, until the connection's
// owner takes them (Take, or a walk and Clear): the capture code that hands the frames over is to
// drain it after each response. Nothing in this program drains it yet, so it is a ring: it keeps
// at most kMaxQueuedEvents events and kMaxQueuedEventBytes of what they hold, dropping the oldest
// and counting them (Dropped), so that a connection answering statements without end costs a
// fixed amount of memory. The newest event stays whatever it holds, which is bounded all the same:
// a text of its own is one its pending budget admitted, with a digest and tags together no longer
// than that text (and at most kMaxEventTags tags); a shared text is one the cache admitted, with
// the renderings of the bound values its pending budget admitted.
inline constexpr size_t kMaxQueuedEvents = 256;
inline constexpr size_t kMaxQueuedEventBytes = 4u << 20;
class EventQueue {
 public:
  void Push(QueryEvent e);
  std::deque<QueryEvent> Take();
  void Clear() { events_.clear(), bytes_ = 0; }
  void clear() { Clear(); }
  size_t size() const { return events_.size(); }
  bool empty() const { return events_.empty(); }
  auto begin() const { return events_.begin(); }
  auto end() const { return events_.end(); }
  size_t Bytes() const { return bytes_; }
  uint64_t Dropped() const { return dropped_; }

 private:
  std::deque<QueryEvent> events_;
  size_t bytes_ = 0;  // of the events' texts and a fixed share for each
  uint64_t dropped_ = 0;
};

}  // namespace ks::cstar
