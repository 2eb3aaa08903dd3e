/*
 * Decodes the bodies of server frames into the value that the pending state of the request on the
 * same stream takes. A handler walks its body front to back with the read helpers, each giving a
 * value, the bytes it used and an error; a malformed field ends the walk with a debug line and an
 * empty result. Rows and Prepared results share readMetadata, which steps over column types with
 * the recursive readRowValueTypeOption. The set of known authenticators is the one state kept
 * between calls, and authMu guards it.
 */
#include "proto/cstar/response.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "core/fmt.h"
#include "core/strconv.h"
#include "log/log.h"
#include "proto/cstar/body.h"

namespace ks::cstar {

namespace {

// What a log line shows of a server's text and bytes: both lengths are the server's choice.
constexpr size_t kShownTextBytes = 96;
constexpr size_t kShownByteCount = 16;

// A list of bytes in its plain form: the decimal bytes in brackets, at most kShownByteCount of
// them, then "..." and the whole length when there are more.
std::string ResponseByteList(std::string_view b) {
  // The bytes 0x01 0xff give "[1 255]"; twenty bytes give sixteen numbers and then " ...] (20
  // bytes)".
  std::string out = "[";
  for (size_t i = 0; i < std::min(b.size(), kShownByteCount); i++) {
    if (i) out += ' ';
    // The cast matters where char is signed: without it 0xff would print as -1.
    out += std::to_string(static_cast<uint8_t>(b[i]));
  }
  if (b.size() > kShownByteCount) out += core::Sprintf(" ...] (%d bytes)", b.size());
  else out += "]";
  return out;
}

// A text as a log line may show it: cut to kShownTextBytes (marked by ".."), control bytes and
// invalid UTF-8 escaped as in a quoted string, without the quotes.
std::string ShownText(std::string_view s) {
  const bool cut = s.size() > kShownTextBytes;
  // The cut counts bytes and may split a multi-byte character, whose leftover bytes are then
  // escaped. It comes before quoting, so the escaped text can be longer than kShownTextBytes.
  std::string q = core::Quote(s.substr(0, cut ? kShownTextBytes : s.size()));
  q = q.substr(1, q.size() - 2);
  return cut ? q + ".." : q;
}

const char kPasswordAuthenticator[] = "org.apache.cassandra.auth.PasswordAuthenticator";

// Authenticators() hands out a bare reference, so a caller must take this lock first and hold it
// for as long as it uses the set.
std::mutex authMu;
std::set<std::string, std::less<>>& Authenticators() {
  // Allocated once and not freed, so no destructor runs at exit while another thread may still use
  // the set.
  static auto* s = new std::set<std::string, std::less<>>{kPasswordAuthenticator};
  return *s;
}

}  // namespace

bool newAuthenticator(std::string_view cls) {
  std::lock_guard lock(authMu);
  auto& s = Authenticators();
  // The set starts with one class, so 63 new ones fit before it is full. The transparent
  // comparator lets find take the view without building a string.
  if (s.find(cls) != s.end() || s.size() >= kMaxKnownAuthenticators) return false;
  s.emplace(cls);
  return true;
}

void resetKnownAuthenticators() {
  std::lock_guard lock(authMu);
  Authenticators() = {kPasswordAuthenticator};
}

// The message is read only to check that the body is well formed; the code and the frame's time
// are what is kept. Negative codes are refused, so the later cast to unsigned cannot wrap.
responseValue procError(const cassaFrame& f) {
  auto code = readInt(f.body);
  if (code.err || code.value < 0) {
    log::Debugf("!!!!! procError %d %d ERR:%v", f.stream, code.value, code.err ? code.err : errInvalidPayload);
    return {};
  }
  std::string_view rest = std::string_view(f.body).substr(code.used);
  auto msg = readString(rest);
  if (msg.err) {
    // For the log line: the bytes the message should take against those present. A length of 10
    // followed by 5 bytes shows 12/7; need stays 0 when even the length is cut short.
    size_t need = 0;
    if (auto n = readShort(rest); !n.err) need = 2 + size_t{n.value};
    log::Debugf("!!!!! procError %d %d %d/%d ERR:%v", f.stream, code.value, need, rest.size(), msg.err);
    return {};
  }
  return dtError{.code = static_cast<uint64_t>(code.value), .ts = f.ts};
}

responseValue procReady(const cassaFrame& f) {
  log::Debugf("!!!!! procReady stream=%d", f.stream);
  return {};
}

responseValue procAuthenticate(const cassaFrame& f) {
  auto cls = readString(f.body);
  if (cls.err) {
    log::Debugf("!!!!! procAuthenticate stream=%d malformed", f.stream);
    return {};
  }
  // Bytes after the class name are not an error; they are shown in the log line and otherwise
  // ignored.
  std::string extra = ResponseByteList(std::string_view(f.body).substr(cls.used));
  // The level depends on this one call, which also records the class, so reconnecting to the same
  // kind of server does not repeat the line at the higher level.
  if (newAuthenticator(cls.value)) {
    log::Printf("!!!!! procAuthenticate stream=%d class=[%s] extra %v", f.stream, ShownText(cls.value), extra);
  } else {
    log::Debugf("!!!!! procAuthenticate stream=%d class=[%s] extra %v", f.stream, ShownText(cls.value), extra);
  }
  return {};
}

responseValue procSupported(const cassaFrame&) { return {}; }

// The tokens of the authentication exchange may carry secrets: only their length is logged.
responseValue procAuthChallenge(const cassaFrame& f) {
  log::Debugf("!!!!! procAuthChallenge stream=%d token len=%d", f.stream, f.body.size());
  return {};
}

// Unlike a challenge this yields a value, which lets the pending state tell a completed exchange
// from one still going on.
responseValue procAuthSuccess(const cassaFrame& f) {
  log::Debugf("!!!!! procAuthSuccess stream=%d token len=%d", f.stream, f.body.size());
  return dtAuthSuccess{true};
}

TypeOption readRowValueTypeOption(std::string_view b, int depth) {
  // Outer options sit at depth 0, so depths 0 to 31 are read. The limit keeps a long chain of
  // nested lists from exhausting the stack.
  if (depth >= kMaxTypeDepth) return {.err = core::Error::New("type nesting too deep")};
  auto id = readShort(b);
  if (id.err) return {.err = id.err};
  TypeOption out{.used = 2, .id = id.value};
  // Reads count options in a row, each starting where the last one ended, and adds their lengths
  // to out.used. On failure only the error is passed up, so used and id are 0 in a failed result.
  auto nested = [&](int count) -> bool {
    for (int i = 0; i < count; i++) {
      TypeOption inner = readRowValueTypeOption(b.substr(out.used), depth + 1);
      if (inner.err) {
        out.err = inner.err;
        return false;
      }
      out.used += inner.used;
    }
    return true;
  };
  switch (id.value) {
    // A custom type is followed by its class name, which is skipped.
    case 0x0000: {
      auto name = readString(b.substr(2));
      if (name.err) return {.err = name.err};
      out.used += name.used;
      return out;
    }
    case 0x0001: case 0x0002: case 0x0003: case 0x0004: case 0x0005: case 0x0006: case 0x0007:
    case 0x0008: case 0x0009: case 0x000B: case 0x000C: case 0x000D: case 0x000E: case 0x000F:
    case 0x0010: case 0x0011: case 0x0012: case 0x0013: case 0x0014:
      return out;
    // A list or set has one element type: the bytes 00 20 00 09 give id 0x20 and used 4.
    case 0x0020: case 0x0022:
      if (!nested(1)) return {.err = out.err};
      return out;
    case 0x0021:
      if (!nested(2)) return {.err = out.err};
      return out;
    // A tuple gives its element count first. Two elements of type 0x0009 take 2 + 2 + 2 + 2 = 8
    // bytes.
    case 0x0031: {
      auto n = readShort(b.substr(2));
      if (n.err) return {.err = n.err};
      out.used += 2;
      if (!nested(n.value)) return {.err = out.err};
      return out;
    }
    // The length of an unknown option cannot be told, so nothing after it could be read correctly.
    default:
      return {.err = core::Errorf("unsupported colType %x", id.value)};
  }
}

Metadata readMetadata(dtResult& r, std::string_view b, uint16_t stream, bool prepared, uint8_t version) {
  auto flags = readInt(b);
  if (flags.err || flags.value < 0 || flags.value > 7) {
    log::Debugf("!!!!! readMetadata stream=%d ROWS %d ERR:%v", stream, flags.value,
                flags.err ? flags.err : errInvalidPayload);
    return {};
  }
  b.remove_prefix(flags.used);
  const int32_t fl = flags.value;
  auto count = readInt(b);
  if (count.err || count.value < 0) {
    log::Debugf("!!!!! readMetadata stream=%d ROWS %d %d ERR:%v", stream, fl, count.value,
                count.err ? count.err : errInvalidPayload);
    return {};
  }
  // Rows without columns are refused although no field is malformed, hence the empty error in the
  // log. A Prepared result may have none: its statement then has no bound variables.
  if (count.value == 0 && !prepared) {
    log::Debugf("!!!!! readMetadata stream=%d ROWS %d %d ERR:%v", stream, fl, count.value, core::Error());
    return {};
  }
  b.remove_prefix(count.used);
  const int32_t n = count.value;
  // From version 4 a Prepared result lists the partition key's column indexes here. They are
  // skipped; a count too large for the body fails at the first missing index.
  if (prepared && version >= 4) {
    auto pk = readInt(b);
    if (pk.err || pk.value < 0) {
      log::Debugf("!!!!! readMetadata stream=%d ROWS %d %d pkCount ERR:%v", stream, fl, n,
                  pk.err ? pk.err : errInvalidPayload);
      return {};
    }
    b.remove_prefix(pk.used);
    for (int32_t i = 0; i < pk.value; i++) {
      auto ix = readShort(b);
      if (ix.err) {
        log::Debugf("!!!!! readMetadata stream=%d ROWS %d %d pk_index_%d/%d ERR:%v", stream, fl, n, i, pk.value, ix.err);
        return {};
      }
      b.remove_prefix(ix.used);
    }
  } else if (fl & 0x02) {
    auto len = readInt(b);
    // The paging state is skipped. A length of 10 needs 14 bytes; a negative length means null and
    // takes just its own 4.
    size_t need = len.err ? 0 : 4 + (len.value > 0 ? static_cast<size_t>(len.value) : 0);
    if (len.err || b.size() < need) {
      log::Debugf("!!!!! readMetadata stream=%d ROWS %d %d hasMorePages ERR:%v", stream, fl, n,
                  len.err ? len.err : errEOF());
      return {};
    }
    b.remove_prefix(need);
  }
  if ((fl & 0x01) && !(fl & 0x04)) {
    auto ks = readString(b);
    if (ks.err) {
      log::Debugf("!!!!! readMetadata stream=%d ROWS %d %d globalTableSpec1 ERR:%v", stream, fl, n, ks.err);
      return {};
    }
    b.remove_prefix(ks.used);
    auto table = readString(b);
    if (table.err) {
      log::Debugf("!!!!! readMetadata stream=%d ROWS %d %d globalTableSpec2 ERR:%v", stream, fl, n, table.err);
      return {};
    }
    b.remove_prefix(table.used);
    r.db = std::string(ks.value);
  }
  // With this flag no table spec or columns follow, so the types stay empty whatever the column
  // count says.
  if (fl & 0x04) return {.ok = true, .rest = b};
  Metadata out;
  // The count is the server's choice, so no memory is reserved from it; a count beyond the body's
  // end stops at the first short field.
  for (int32_t i = 0; i < n; i++) {
    // Without a global spec each column carries its own keyspace and table. Both are skipped and
    // r.db stays empty.
    if (!(fl & 0x01)) {
      auto ks = readString(b);
      if (ks.err) {
        log::Debugf("!!!!! readMetadata stream=%d ROWS %d %d ksname%d ERR:%v", stream, fl, n, i, ks.err);
        return {};
      }
      b.remove_prefix(ks.used);
      auto table = readString(b);
      if (table.err) {
        log::Debugf("!!!!! readMetadata stream=%d ROWS %d %d tablename%d ERR:%v", stream, fl, n, i, table.err);
        return {};
      }
      b.remove_prefix(table.used);
    }
    auto name = readString(b);
    if (name.err) {
      log::Debugf("!!!!! readMetadata stream=%d ROWS %d %d name%d ERR:%v", stream, fl, n, i, name.err);
      return {};
    }
    b.remove_prefix(name.used);
    TypeOption t = readRowValueTypeOption(b);
    if (t.err) {
      log::Debugf("!!!!! readMetadata stream=%d ROWS %d %d type%d ERR:%v", stream, fl, n, i, t.err);
      return {};
    }
    b.remove_prefix(t.used);
    // Only the outer id is kept: a list of any element type is recorded as 0x0020.
    out.types.push_back(t.id);
  }
  out.ok = true;
  out.rest = b;
  return out;
}

responseValue procResult(const cassaFrame& f) {
  std::string_view b = f.body;
  auto kind = readInt(b);
  // The range check must come before the cast to resultType below.
  if (kind.err || kind.value < 1 || kind.value > 5) {
    log::Debugf("!!!!! procResult stream=%d %d ERR:%v", f.stream, kind.value, kind.err ? kind.err : errInvalidPayload);
    return {};
  }
  b.remove_prefix(kind.used);
  dtResult r{.ts = f.ts, .warnings = f.warnings, .kind = static_cast<resultType>(kind.value)};
  switch (r.kind) {
    case resultRows: {
      Metadata m = readMetadata(r, b, f.stream, false, f.version);
      if (!m.ok) return {};
      // The row count follows the metadata directly; the rows themselves are not read.
      auto rows = readInt(m.rest);
      if (rows.err || rows.value < 0) {
        log::Debugf("!!!!! procResultRows stream=%d ROWS rowsCount=%d ERR:%v", f.stream, rows.value,
                    rows.err ? rows.err : errInvalidPayload);
        return {};
      }
      r.rowCount = static_cast<uint64_t>(rows.value);
      break;
    }
    case resultSetKeyspace: {
      auto ks = readString(b);
      // The keyspace must fill the rest of the body; trailing bytes make the result malformed.
      if (ks.err || ks.used != b.size()) {
        log::Debugf("!!!!! procResult stream=%d USE ERR:%v", f.stream, ks.err ? ks.err : errInvalidPayload);
        return {};
      }
      log::Debugln("!!!!! USE keyspace", ks.value);
      r.db = std::string(ks.value);
      break;
    }
    case resultPrepared: {
      auto id = readShortBytes(b);
      // An empty id is refused, since the id is what ties a later EXECUTE to this statement.
      if (id.err || id.value.empty()) {
        log::Debugf("!!!!! procResultPrepared stream=%d PREPARE ERR:%v", f.stream, id.err ? id.err : errInvalidPayload);
        return {};
      }
      r.prepareID = std::string(id.value);
      Metadata m = readMetadata(r, b.substr(id.used), f.stream, true, f.version);
      if (!m.ok) return {};
      r.fields = std::move(m.types);
      break;
    }
    // Void and schema change results carry only the time, warnings and kind set above.
    default:
      break;
  }
  return r;
}

}  // namespace ks::cstar
