/*
 * Decodes client request bodies into pending states, completes those states from the server's
 * answer, and keeps the prepared statements that link the two. A proc function parses a frame and
 * returns a state; later processResponse fills in its time, rows or error and may update the
 * connection's keyspace or user. A PREPARE enters the shared cache only when its answer brings the
 * id, and procExecute then looks that id up to decide whether to read bound values. HeldBytes
 * reports the memory that a waiting state takes. The cache has its own lock; the states have none
 * here.
 */
#include "proto/cstar/request.h"

#include <algorithm>
#include <utility>

#include "core/fmt.h"
#include "core/ident/ident.h"
#include "log/log.h"
#include "proto/cstar/body.h"
#include "proto/cstar/held.h"

namespace ks::cstar {

namespace {

// A list of bytes in its plain form: the decimal bytes in brackets.
std::string ByteList(std::string_view b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); i++) {
    if (i) out += ' ';
    out += std::to_string(static_cast<uint8_t>(b[i]));
  }
  return out + "]";
}

// The name and plain form of a response value that a state did not expect.
std::string TypeName(const responseValue& v) {
  switch (v.index()) {
    case 1: return "cstar.dtError";
    case 2: return "cstar.dtResult";
    case 3: return "cstar.dtAuthSuccess";
    default: return "<nil>";
  }
}
std::string GoForm(const responseValue& v) {
  if (auto* e = std::get_if<dtError>(&v)) return core::Sprintf("cstar.dtError{code:0x%x}", e->code);
  if (auto* r = std::get_if<dtResult>(&v)) return core::Sprintf("cstar.dtResult{kind:0x%x}", static_cast<int>(r->kind));
  if (auto* a = std::get_if<dtAuthSuccess>(&v)) return a->ok ? "true" : "false";
  return "<nil>";
}

}  // namespace

// At least four upper-case hex digits, padded with zeros: 0x2200 gives 2200 and 10 gives 000A.
std::string errorCode(uint64_t code) { return core::Sprintf("%04X", code); }

// --- the prepared-statement cache ----------------------------------------------------------------

std::shared_ptr<const prepStmt> PrepStmtCache::Get(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return nullptr;
  // Marks the entry as the most recently used. splice moves the list node itself, so the position
  // stored in the slot stays valid, and nothing is allocated.
  order_.splice(order_.begin(), order_, it->second.pos);
  // The caller gets a share of the entry, so it stays usable after an eviction or a Clear by
  // another thread.
  return it->second.entry;
}

namespace {

// What an entry costs the cache: the entry with its shared pointer's count, what it holds, the id
// (once in the map and once in the order list) and a fixed share for the slot, the map's node and
// bucket and the order list's node.
size_t EntryBytes(const std::string& id, const prepStmt& e) {
  return BlockBytes(sizeof(prepStmt) + 2 * sizeof(void*)) + HeapBytes(e.verb) + HeapBytes(e.db) + HeapBytes(e.text) +
         HeapBytes(e.fields) + HeapBytes(e.partsLen) + 2 * HeapBytes(id) + 256;
}

}  // namespace

// The caller holds mu_ and has checked that order_ is not empty. The slot's charge is subtracted
// before the erase destroys it, and the map and the list lose the same id, as every id must be in
// both or in neither.
void PrepStmtCache::EvictOldest() {
  auto it = map_.find(order_.back());
  bytes_ -= it->second.bytes;
  map_.erase(it);
  order_.pop_back();
  evicted_++;
}

// Stores an entry as the newest under its id and returns it. The entry is built and measured
// before the lock is taken, which keeps the allocation and the counting outside it.
std::shared_ptr<const prepStmt> PrepStmtCache::Put(std::string id, prepStmt entry) {
  auto shared = std::make_shared<const prepStmt>(std::move(entry));
  const size_t bytes = EntryBytes(id, *shared);
  std::lock_guard lock(mu_);
  // An old entry of the same id goes first, so its bytes do not count against the new one and the
  // list never holds an id twice. This replacement is not counted in evicted_.
  if (auto it = map_.find(id); it != map_.end()) {
    bytes_ -= it->second.bytes;
    order_.erase(it->second.pos);
    map_.erase(it);
  }
  // An entry larger than the whole budget is not cached, since evicting everything would still not
  // make room. The caller gets it all the same, and the old entry of that id is already gone.
  if (bytes > budget_) return shared;
  while (!order_.empty() && (map_.size() >= cap_ || bytes_ + bytes > budget_)) EvictOldest();
  // The list takes its copy of the id before the map's emplace moves it away, and the slot needs
  // the position of the new front node. bytes_ then grows by the same amount the slot records, so
  // that a later removal subtracts exactly what was added.
  order_.push_front(id);
  map_.emplace(std::move(id), Slot{shared, order_.begin(), bytes});
  bytes_ += bytes;
  return shared;
}

size_t PrepStmtCache::Size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

size_t PrepStmtCache::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

uint64_t PrepStmtCache::Evicted() const {
  std::lock_guard lock(mu_);
  return evicted_;
}

void PrepStmtCache::Clear() {
  std::lock_guard lock(mu_);
  map_.clear();
  order_.clear();
  bytes_ = 0;
}

PrepStmtCache& prepStmtCache() {
  // Never deleted, so the cache can still be used by threads that run while the process exits.
  static auto* cache = new PrepStmtCache();
  return *cache;
}

// --- what the pending states hold ---------------------------------------------------------------

namespace {

// A frame kept through its shared pointer: the frame, its control block (apart or together, as
// the frame reader made them) and its body.
size_t FrameBytes(const FramePtr& f) {
  // The body is counted at its present capacity. procQuery, procPrepare and procBatch empty it
  // before they return their state, so that the statement is not charged twice.
  return f ? BlockBytes(sizeof(cassaFrame)) + BlockBytes(3 * sizeof(void*)) + cstar::HeapBytes(f->body) : 0;
}

}  // namespace

size_t dtQuery::HeldBytes() const {
  return BlockBytes(sizeof *this) + HeapBytes(text) + FrameBytes(req) + HeapBytes(db) + HeapBytes(errcode);
}

size_t dtPrepare::HeldBytes() const {
  return BlockBytes(sizeof *this) + HeapBytes(text) + HeapBytes(digest) + HeapBytes(verb) + FrameBytes(req) +
         HeapBytes(errcode) + HeapBytes(textEmptyReason) + HeapBytes(tags);
}

size_t dtExecute::HeldBytes() const {
  // There is no frame to count: procExecute copies the request's time and the id, and does not
  // keep the frame.
  return BlockBytes(sizeof *this) + HeapBytes(prepareID) + HeapBytes(errcode) + HeapBytes(values);
}

size_t dtBatch::HeldBytes() const {
  return BlockBytes(sizeof *this) + HeapBytes(queries) + HeapBytes(prepareIDs) + FrameBytes(req) + HeapBytes(errcode);
}

size_t dtAuthResponse::HeldBytes() const { return BlockBytes(sizeof *this) + HeapBytes(user); }

// --- processResponse -----------------------------------------------------------------------------

procResponseAction dtQuery::processResponse(const responseValue& rsp, CassaConnectionState& conn) {
  if (auto* r = std::get_if<dtResult>(&rsp)) {
    rspTs = r->ts;
    rowCount = r->rowCount;
    warnings = r->warnings;
    // A row result names the keyspace it was read from, which describes this query alone. A
    // keyspace change belongs to the connection, so it goes to conn.db, where a later PREPARE on
    // the connection can pick it up.
    if (r->kind == resultRows) db = r->db;
    if (r->kind == resultSetKeyspace) conn.db = r->db;
  } else if (auto* e = std::get_if<dtError>(&rsp)) {
    rspTs = e->ts;
    errcode = errorCode(e->code);
  } else {
    log::Debugf("!!!! processResponse dtQuery unexpected type %s: %s", TypeName(rsp), GoForm(rsp));
  }
  return 0;
}

procResponseAction dtExecute::processResponse(const responseValue& rsp, CassaConnectionState& conn) {
  if (auto* r = std::get_if<dtResult>(&rsp)) {
    rspTs = r->ts;
    rowCount = r->rowCount;
    warnings = r->warnings;
    if (r->kind == resultSetKeyspace) conn.db = r->db;
  } else if (auto* e = std::get_if<dtError>(&rsp)) {
    rspTs = e->ts;
    errcode = errorCode(e->code);
  } else {
    log::Debugf("!!!! processResponse dtExecute unexpected type %s: %s", TypeName(rsp), GoForm(rsp));
  }
  return 0;
}

procResponseAction dtBatch::processResponse(const responseValue& rsp, CassaConnectionState&) {
  if (auto* r = std::get_if<dtResult>(&rsp)) {
    rspTs = r->ts;
    warnings = r->warnings;
  } else if (auto* e = std::get_if<dtError>(&rsp)) {
    rspTs = e->ts;
    errcode = errorCode(e->code);
  } else {
    log::Debugf("!!!! processResponse dtBatch unexpected type %s: %s", TypeName(rsp), GoForm(rsp));
  }
  return 0;
}

procResponseAction dtPrepare::processResponse(const responseValue& rsp, CassaConnectionState& conn) {
  if (auto* r = std::get_if<dtResult>(&rsp)) {
    // Any other kind of result returns before rspTs is set and stores nothing, since only a
    // prepared result carries the id to store under.
    if (r->kind != resultPrepared) {
      log::Debugf("!!!! dtPrepare processResponse kind=%v", static_cast<int>(r->kind));
      return 0;
    }
    rspTs = r->ts;
    // The keyspace named by the server wins; the connection's current one is used when the server
    // names none. The verb and the query id come from the digest made in procPrepare.
    prepStmt entry{.queryID = queryID, .verb = verb, .db = r->db.empty() ? conn.db : r->db, .validText = validText};
    if (validText) {
      if (!r->fields.empty()) {
        // The text is split at its question marks, so N marks give N + 1 pieces. The fields are
        // kept only when there are N or N + 1 of them; with another count, such as when a quoted
        // string holds a question mark, the entry keeps its text but no pieces or fields.
        const size_t pieces = static_cast<size_t>(std::count(text.begin(), text.end(), '?')) + 1;
        if (pieces == r->fields.size() || pieces == r->fields.size() + 1) {
          size_t start = 0;
          for (size_t q = text.find('?'); q != std::string::npos; q = text.find('?', start)) {
            // Records the length of each piece, without the mark. The text "x=? AND y=?" gives 2,
            // 7 and, after the loop, 0 for the empty end.
            entry.partsLen.push_back(q - start);
            start = q + 1;
          }
          entry.partsLen.push_back(text.size() - start);
          entry.fields = r->fields;
        }
      }
      // The text moves into the entry, so this must follow the split above, which still searches
      // it. The state's own text must not be relied on afterwards.
      entry.text = std::move(text);
    }
    // The state keeps the entry that Put returns, so it has one even when the cache found it too
    // large to hold.
    stored = prepStmtCache().Put(r->prepareID, std::move(entry));
  } else if (auto* e = std::get_if<dtError>(&rsp)) {
    rspTs = e->ts;
    errcode = errorCode(e->code);
    log::Debugln("!!!! dtPrepare processResponse dtError", e->code);
  } else {
    log::Debugf("!!!! dtPrepare processResponse unexpected type %s: %s", TypeName(rsp), GoForm(rsp));
  }
  return 0;
}

procResponseAction dtAuthResponse::processResponse(const responseValue& rsp, CassaConnectionState& conn) {
  // The user name reaches the connection only once the server has accepted it; a refused login
  // leaves conn.user as it was. Both outcomes return 1, where the other states return 0.
  if (auto* a = std::get_if<dtAuthSuccess>(&rsp); a && a->ok) {
    conn.user = user;
    log::Debugf("!!!!! procAuthResponse OK user [%s]", user);
  } else {
    log::Debugln("!!!!! procAuthResponse failure");
  }
  return 1;
}

// --- request handlers ----------------------------------------------------------------------------

reqResult procStartup(const FramePtr& f) {
  // The options are read only for the log: a body that cannot be read is logged with its error,
  // and the request is still accepted.
  auto m = readStringMap(f->body);
  std::string pairs = "map[";
  bool first = true;
  for (const auto& [k, v] : m.value) {
    if (!first) pairs += ' ';
    first = false;
    pairs += k + ":" + v;
  }
  pairs += "]";
  log::Debugf("!!!!! STARTUP stream=%d %v %v", f->stream, pairs, m.err);
  return {true, std::make_unique<dtStartup>()};
}

reqResult procOptions(const FramePtr& f) {
  // An OPTIONS request has no body, so one with bytes is refused.
  if (!f->body.empty()) return {};
  return {true, std::make_unique<dtOptions>()};
}

reqResult procQuery(const FramePtr& f) {
  std::string_view b = f->body;
  auto stmt = readLongString(b);
  if (stmt.err) return {};
  // The consistency is read only as a check that the body is well formed; its value is dropped,
  // and what follows it is not looked at.
  auto c = readConsistency(b.substr(stmt.used));
  if (c.err) {
    log::Debugln("consistency error", c.err);
    return {};
  }
  auto q = std::make_unique<dtQuery>();
  // The text is copied before the body is emptied, because stmt.value points into that body. The
  // frame itself stays with the state, without the memory of its body.
  q->text = std::string(stmt.value);
  q->req = f;
  f->body.clear();
  f->body.shrink_to_fit();
  return {true, std::move(q)};
}

reqResult procPrepare(const FramePtr& f) {
  auto stmt = readLongString(f->body);
  // The statement must fill the body exactly; bytes left over refuse the request.
  if (stmt.err || stmt.used != f->body.size()) return {};
  // The only copy is the text that sampling keeps; the body's own buffer is digested in place (the
  // statement follows its 4-byte length).
  std::string copy;
  if (samplingEnabled) copy = stmt.value;
  // Takes the buffer out of the frame, which leaves the frame's body empty even when the request
  // is refused below. A short string's characters change address in a move, so after this line
  // stmt.value may give its size but not its bytes.
  std::string body = std::exchange(f->body, {});
  auto p = std::make_unique<dtPrepare>();
  p->req = f;
  digest::DigestResult d =
      digest::cstar::CustomDigest(std::span<char>(body.data() + 4, stmt.value.size()), cqlDigestFlags, {}, kMaxEventTags);
  if (d.digest.empty()) return {};
  p->digest = std::string(d.digest);
  p->queryID = ident::IDFromBytes(d.digest);
  p->verb = std::move(d.verb);
  p->truncated = d.truncated;
  p->tags = std::move(d.tags);
  // With sampling off, validText keeps its default and the reason is recorded instead. The cached
  // entry then has no text, and procExecute skips the bound values.
  if (samplingEnabled) {
    p->text = std::move(copy);
    p->validText = true;
  } else {
    p->textEmptyReason = "sampling-disabled";
  }
  return {true, std::move(p)};
}

namespace {

// The bound values of an EXECUTE; stops at the first field it cannot read.
void readQueryParameters(dtExecute& e, std::string_view b, uint16_t stream) {
  auto c = readConsistency(b);
  if (c.err) {
    log::Debugf("!!!! readQueryParameters stream=%d ERR:%v", stream, c.err);
    return;
  }
  b.remove_prefix(c.used);
  auto flags = readByte(b);
  if (flags.err) {
    log::Debugf("!!!! readQueryParameters stream=%d flags ERR:%v", stream, flags.err);
    return;
  }
  b.remove_prefix(flags.used);
  if (!(flags.value & 0x01)) return;
  auto n = readShort(b);
  if (n.err) {
    log::Debugf("!!!! readQueryParameters stream=%d %d nvars ERR:%v", stream, flags.value, n.err);
    return;
  }
  b.remove_prefix(n.used);
  for (uint16_t i = 0; i < n.value; i++) {
    auto len = readInt(b);
    core::Error err = len.err;
    // The subtraction is reached only after the 4-byte length was read, so it cannot wrap below
    // zero. A length of 10 with 3 bytes left is an error, not a short value.
    if (!err && len.value >= 0 && b.size() - 4 < static_cast<size_t>(len.value)) err = errEOF();
    if (err) {
      log::Debugf("!!!! readQueryParameters stream=%d %d val %d/%d ERR:%v", stream, flags.value, i, n.value, err);
      // The values are kept all or none: a partial list would no longer match the statement's
      // fields by position.
      e.values.clear();
      return;
    }
    // Any negative length is an absent value with no bytes of its own, so only the length is
    // skipped. It still takes its place in the list, so that later values keep their index; a
    // length of 0 is a present, empty value.
    if (len.value < 0) {
      e.values.emplace_back(std::nullopt);
      b.remove_prefix(4);
    } else {
      e.values.emplace_back(std::string(b.substr(4, static_cast<size_t>(len.value))));
      b.remove_prefix(4 + static_cast<size_t>(len.value));
    }
  }
}

}  // namespace

reqResult procExecute(const FramePtr& f) {
  std::string_view b = f->body;
  auto id = readShortBytes(b);
  if (id.err) {
    log::Debugf("!!!! procExecute stream=%d ERR:%v", f->stream, id.err);
    return {};
  }
  auto e = std::make_unique<dtExecute>();
  e->prepareID = std::string(id.value);
  e->reqTs = f->ts;
  // Without a cached entry or its text the values are not read, as there is no statement to put
  // them into. The EXECUTE is accepted in each case, and its state still has the id and the
  // request's time.
  std::shared_ptr<const prepStmt> entry = prepStmtCache().Get(e->prepareID);
  if (!entry) {
    log::Debugf("!!!! procExecute stream=%d prep stmt not found", f->stream);
  } else if (!entry->validText) {
    log::Debugf("!!!! procExecute stream=%d text not avail", f->stream);
  } else {
    readQueryParameters(*e, b.substr(id.used), f->stream);
  }
  return {true, std::move(e)};
}

// Walks the whole body in wire order, cutting b after each field. Any field it cannot read refuses
// the batch, and the partly filled state is dropped with it. The frame's body is not touched until
// every check has passed.
reqResult procBatch(const FramePtr& f) {
  std::string_view b = f->body;
  const uint16_t s = f->stream;
  auto type = readByte(b);
  if (type.err || type.value > 2) {
    log::Debugf("!!!! procBatch stream=%d batchType=%d ERR:%v", s, type.value, type.err ? type.err : errInvalidPayload);
    return {};
  }
  b.remove_prefix(type.used);
  auto n = readShort(b);
  // A count of 0 or 65535 is refused, so the loop below runs at least once.
  if (n.err || n.value == 0 || n.value == 65535) {
    log::Debugf("!!!! procBatch stream=%d nQueries=%d ERR:%v", s, n.value, n.err ? n.err : errInvalidPayload);
    return {};
  }
  b.remove_prefix(n.used);
  auto batch = std::make_unique<dtBatch>();
  for (int q = 1; q <= n.value; q++) {
    auto kind = readByte(b);
    if (kind.err || kind.value > 1) {
      log::Debugf("!!!! procBatch stream=%d query %d/%d kind=%d ERR:%v", s, q, n.value, kind.value,
                  kind.err ? kind.err : errInvalidPayload);
      return {};
    }
    b.remove_prefix(kind.used);
    // Kind 0 carries the statement's text and kind 1 the id of a prepared statement. They go to
    // separate lists, so the order between texts and ids is not kept.
    if (kind.value == 0) {
      auto text = readLongString(b);
      if (text.err) {
        log::Debugf("!!!! procBatch stream=%d query %d/%d kind=%d query ERR:%v", s, q, n.value, kind.value, text.err);
        return {};
      }
      batch->queries.emplace_back(text.value);
      b.remove_prefix(text.used);
    } else {
      auto id = readShortBytes(b);
      if (id.err || id.value.empty()) {
        log::Debugf("!!!! procBatch stream=%d query %d/%d kind=%d prep ERR:%v", s, q, n.value, kind.value,
                    id.err ? id.err : errInvalidPayload);
        return {};
      }
      batch->prepareIDs.emplace_back(id.value);
      b.remove_prefix(id.used);
    }
    auto m = readShort(b);
    if (m.err || m.value == 65535) {
      log::Debugf("!!!! procBatch stream=%d query %d/%d kind=%d nValues ERR:%v", s, q, n.value, kind.value,
                  m.err ? m.err : errInvalidPayload);
      return {};
    }
    b.remove_prefix(m.used);
    // The values are not stored, but each must be read to learn its length: the next query starts
    // only after the last of them.
    for (int i = 0; i < m.value; i++) {
      auto v = readValue(b);
      if (v.err) {
        log::Debugf("!!!! procBatch stream=%d query %d/%d kind=%d value %d/%d ERR:%v", s, q, n.value, kind.value, i,
                    m.value, v.err);
        return {};
      }
      b.remove_prefix(v.used);
    }
  }
  auto c = readConsistency(b);
  if (c.err) {
    log::Debugf("!!!! procBatch stream=%d consistency ERR:%v", s, c.err);
    return {};
  }
  b.remove_prefix(c.used);
  auto flags = readByte(b);
  if (flags.err) {
    log::Debugf("!!!! procBatch stream=%d flags ERR:%v", s, flags.err);
    return {};
  }
  b.remove_prefix(flags.used);
  // These optional fields have no marker of their own, so the flags alone tell whether they are
  // present, and they must be read in this order. With 0x30 both are skipped, the consistency
  // first and then the timestamp.
  if (flags.value & 0x10) {
    auto sc = readConsistency(b);
    if (sc.err) {
      log::Debugf("!!!! procBatch stream=%d serialConsistency ERR:%v", s, sc.err);
      return {};
    }
    b.remove_prefix(sc.used);
  }
  if (flags.value & 0x20) {
    auto ts = readLong(b);
    if (ts.err) {
      log::Debugf("!!!! procBatch stream=%d timestamp ERR:%v", s, ts.err);
      return {};
    }
    b.remove_prefix(ts.used);
  }
  // Bytes left after the last known field are logged but do not refuse the batch.
  if (!b.empty()) {
    log::Debugf("!!!! procBatch stream=%d nQueries=%d flags=%x extra bytes: %v", s, n.value, flags.value, ByteList(b));
  }
  // The texts and ids are already copies, so the body can be released. b points into that body and
  // must not be used after the clear.
  batch->req = f;
  f->body.clear();
  f->body.shrink_to_fit();
  return {true, std::move(batch)};
}

reqResult procAuthResponse(const FramePtr& f) {
  std::string_view b = f->body;
  auto len = readInt(b);
  std::string_view token;
  bool ok = !len.err;
  if (ok && len.value >= 0) {
    // The token must fill the rest of the body exactly. A negative length means no token, and then
    // nothing may follow the 4 bytes.
    ok = b.size() - 4 == static_cast<size_t>(len.value);
    if (ok) token = b.substr(4);
  } else if (ok) {
    ok = b.size() == 4;
  }
  // Expects a zero byte, the user name, a zero byte and the password. For 00 b o b 00 p w the
  // second zero is at 4, so the user is the 3 bytes from 1, bob. An empty user name has its zero
  // at 1 and is not taken. The password is not copied into the state.
  if (ok && token.size() >= 3 && token[0] == 0) {
    size_t second = token.find('\0', 1);
    if (second != std::string_view::npos && second > 1) {
      auto st = std::make_unique<dtAuthResponse>();
      st->user = std::string(token.substr(1, second - 1));
      log::Debugf("!!!!! procAuthResponse stream=%d user=[%s]", f->stream, st->user);
      return {true, std::move(st)};
    }
  }
  // The token may hold a password: only its length is logged.
  log::Debugf("!!!!! procAuthResponse stream=%d no user, token len=%d", f->stream, token.size());
  // The request is accepted without a state, so there is no user to give the connection when the
  // answer comes.
  return {true, nullptr};
}

}  // namespace ks::cstar
