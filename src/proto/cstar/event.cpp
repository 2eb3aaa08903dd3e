// The four event builders of the pending states, the duration rule and the rebuilt text of an
// EXECUTE.
#include "proto/cstar/event.h"

#include <span>
#include <utility>

#include "core/ident/ident.h"
#include "proto/cstar/held.h"
#include "proto/cstar/render.h"
#include "proto/cstar/request.h"
#include "queryagent/sample.h"

namespace ks::cstar {

namespace {

constexpr core::Duration kMinDuration = std::chrono::microseconds(1);
constexpr core::Duration kMaxDuration = std::chrono::seconds(1);

bool IsZero(core::Time t) { return t == core::Time{}; }

// An event with what every event of the connection shares.
QueryEvent Base(const CassaConnectionState& conn, const char* action, core::Time req, core::Time rsp) {
  QueryEvent e;
  e.origin = conn.origin;
  e.user = conn.user;
  e.action = action;
  e.timestamp = req;
  e.duration = calcDuration(req, rsp);
  return e;
}

// Steps 1 to 5 of a statement given as text: sample, digest in place, id, comment sampling.
// Absent when the digest is empty.
std::optional<QueryEvent> TextEvent(std::string& stmt, const CassaConnectionState& conn, core::Time req,
                                    core::Time rsp) {
  QueryEvent e = Base(conn, "query", req, rsp);
  std::string sample;
  if (samplingEnabled) {
    sample = stmt;  // before the digester rewrites the bytes
  } else {
    e.textEmptyReason = "sampling-disabled";
  }
  digest::DigestResult d =
      digest::cstar::CustomDigest(std::span<char>(stmt.data(), stmt.size()), cqlDigestFlags, {}, kMaxEventTags);
  if (d.digest.empty()) return std::nullopt;
  e.digest = std::string(d.digest);
  e.query = ident::IDFromBytes(d.digest);
  e.verb = std::move(d.verb);
  e.tags = std::move(d.tags);
  e.truncated = d.truncated;
  queryagent::ApplyCommentsToSample(sample, d.comments);
  e.text = std::move(sample);
  return e;
}

// The prepared text with each "?" marker replaced by the rendering of its bound value, or the
// text unchanged when the bound types do not match the values; either shares the entry's text.
EventText Rebuild(std::shared_ptr<const prepStmt> p, const std::vector<std::optional<std::string>>& values) {
  if (p->fields.empty() || p->fields.size() != values.size()) return EventText(std::move(p));
  std::string rendered;
  std::vector<uint32_t> ends;
  ends.reserve(values.size());
  for (size_t i = 0; i < values.size(); i++) {
    const auto& v = values[i];
    rendered += build(p->fields[i], v ? std::optional<std::string_view>(*v) : std::nullopt);
    ends.push_back(static_cast<uint32_t>(rendered.size()));
  }
  return EventText(std::move(p), std::move(rendered), std::move(ends));
}

}  // namespace

core::Duration calcDuration(core::Time req, core::Time rsp) {
  if (IsZero(req) || IsZero(rsp)) return kMinDuration;
  const core::Duration d = std::chrono::duration_cast<core::Duration>(rsp - req);
  return d >= kMinDuration && d <= kMaxDuration ? d : kMinDuration;
}

bool QueryEvent::SlowQueryFlag() const { return duration > slowQueryThreshold; }

template <class F>
void EventText::Pieces(F&& f) const {
  if (!entry_) return f(std::string_view(own_));
  const std::string_view text = entry_->text;
  if (ends_.empty()) return f(text);
  size_t pos = 0;
  for (size_t i = 0; i < entry_->partsLen.size(); i++) {
    f(text.substr(std::min(pos, text.size()), entry_->partsLen[i]));
    if (i == ends_.size()) break;
    const size_t from = i ? ends_[i - 1] : 0;
    f(std::string_view(values_).substr(from, ends_[i] - from));
    pos += entry_->partsLen[i] + 1;
  }
}

std::string EventText::str() const {
  if (!entry_) return own_;
  std::string out;
  out.reserve(size());
  Pieces([&](std::string_view piece) { out += piece; });
  return out;
}

size_t EventText::size() const {
  size_t n = 0;
  Pieces([&](std::string_view piece) { n += piece.size(); });
  return n;
}

size_t EventText::HeldBytes() const {
  size_t n = HeapBytes(own_) + HeapBytes(values_) + HeapBytes(ends_);
  if (entry_) n += HeapBytes(entry_->text) + HeapBytes(entry_->partsLen);
  return n;
}

namespace {

size_t EventBytes(const QueryEvent& e) {
  return BlockBytes(sizeof(QueryEvent)) + HeapBytes(e.origin) + HeapBytes(e.user) + HeapBytes(e.db) +
         HeapBytes(e.action) + HeapBytes(e.verb) + e.text.HeldBytes() + HeapBytes(e.digest) + HeapBytes(e.errcode) +
         HeapBytes(e.tags) + HeapBytes(e.textEmptyReason);
}

}  // namespace

void EventQueue::Push(QueryEvent e) {
  const size_t n = EventBytes(e);
  events_.push_back(std::move(e));
  bytes_ += n;
  while (events_.size() > 1 && (events_.size() > kMaxQueuedEvents || bytes_ > kMaxQueuedEventBytes)) {
    bytes_ -= EventBytes(events_.front());
    events_.pop_front();
    dropped_++;
  }
}

std::deque<QueryEvent> EventQueue::Take() {
  bytes_ = 0;
  return std::exchange(events_, {});
}

std::vector<QueryEvent> dtQuery::getQueryEvents(CassaConnectionState& conn) {
  if (!req || IsZero(req->ts)) return {};
  std::optional<QueryEvent> e = TextEvent(text, conn, req->ts, rspTs);
  if (!e) return {};
  e->db = db.empty() ? conn.db : db;
  e->rowCount = rowCount;
  e->warnings = warnings;
  e->errcode = errcode;
  std::vector<QueryEvent> out;
  out.push_back(std::move(*e));
  return out;
}

std::vector<QueryEvent> dtPrepare::getQueryEvents(CassaConnectionState& conn) {
  if (!req || IsZero(req->ts) || queryID == 0) return {};
  QueryEvent e = Base(conn, "prepare", req->ts, rspTs);
  e.query = queryID;
  e.db = conn.db;
  e.verb = std::move(verb);
  e.digest = std::move(digest);
  // The text went to the cache's entry when a Prepared result answered: the event shares it.
  e.text = stored && stored->validText ? EventText(std::move(stored)) : EventText(std::move(text));
  e.textEmptyReason = std::move(textEmptyReason);
  e.tags = std::move(tags);
  e.truncated = truncated;
  e.errcode = errcode;
  std::vector<QueryEvent> out;
  out.push_back(std::move(e));
  return out;
}

std::vector<QueryEvent> dtExecute::getQueryEvents(CassaConnectionState& conn) {
  if (IsZero(reqTs)) return {};
  QueryEvent e = Base(conn, "execute", reqTs, rspTs);
  e.rowCount = rowCount;
  e.warnings = warnings;
  e.errcode = errcode;
  if (std::shared_ptr<const prepStmt> p = prepStmtCache().Get(prepareID)) {
    e.query = p->queryID;
    e.verb = p->verb;
    e.db = p->db;
    if (p->validText) e.text = Rebuild(p, values);
  } else {
    e.query = kUnknownPreparedStatementID;
    e.digest = kUnknownPreparedStatementDigest;
    e.verb = "unknown";
    e.db = conn.db;
  }
  std::vector<QueryEvent> out;
  out.push_back(std::move(e));
  return out;
}

std::vector<QueryEvent> dtBatch::getQueryEvents(CassaConnectionState& conn) {
  if (!req || IsZero(req->ts)) return {};
  // A BATCH names up to 65,534 statements: their events are reserved at once (grown by doubling,
  // the vector moved them all at each step into fresh pages).
  std::vector<QueryEvent> out;
  out.reserve(prepareIDs.size() + queries.size());
  auto add = [&](QueryEvent e) {
    e.warnings = warnings;
    e.errcode = errcode;
    out.push_back(std::move(e));
  };
  for (const std::string& id : prepareIDs) {
    std::shared_ptr<const prepStmt> p = prepStmtCache().Get(id);
    if (!p) continue;
    QueryEvent e = Base(conn, "execute", req->ts, rspTs);
    e.query = p->queryID;
    e.verb = p->verb;
    e.db = p->db;
    add(std::move(e));
  }
  for (std::string& stmt : queries) {
    std::optional<QueryEvent> e = TextEvent(stmt, conn, req->ts, rspTs);
    if (!e) continue;
    e->db = conn.db;
    add(std::move(*e));
  }
  return out;
}

}  // namespace ks::cstar
