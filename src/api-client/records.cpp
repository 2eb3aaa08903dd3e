// The key tables of the wire records and the one generic encoder and decoder that walks them.
#include "api-client/records.h"

#include <limits>
#include <tuple>
#include <type_traits>

#include "api-client/json_doc.h"
#include "core/strconv.h"
#include "core/utf8.h"
#include "tethra/conn.h"

namespace ks::apiclient {

namespace {

using Json = JsonValue;
using Kind = JsonDoc::Kind;

// The flags are bits, tested with &, so one field could carry both. kOmitEmpty acts when a record
// is written; kQuoted acts on unsigned integers when written and on integers when read.
enum : int { kPlain = 0, kOmitEmpty = 1, kQuoted = 2 };

// One row of a key table. M stays part of the type, so Write and Read pick their branch for the
// member at compile time.
template <class R, class M>
struct Field {
  const char* key;
  M R::*member;
  int flags;
};
template <class R, class M>
constexpr Field<R, M> F(const char* key, M R::*member, int flags = kPlain) {
  return {key, member, flags};
}

// Desc<R>: the record's name (for decoding errors) and its fields in wire order.
template <class R>
struct Desc;

// Desc<R> has no general definition, so a type is a record exactly when this macro has been
// applied to it. The rows differ in type, hence a tuple and not an array. #R puts the type's name,
// as spelled here, into decoding errors, so renaming a struct changes those texts.
#define KS_DESC(R, ...)                                                \
  template <>                                                          \
  struct Desc<R> {                                                     \
    static constexpr const char* name = #R;                            \
    static constexpr auto fields() { return std::make_tuple(__VA_ARGS__); } \
  }

// The order of the rows is the order on the wire, and decoding also goes through them in this
// order. A new struct member is neither written nor read until it has a row here.
KS_DESC(Agent, F("agent", &Agent::Agent), F("osHost", &Agent::OsHost), F("targetHost", &Agent::TargetHost),
        F("version", &Agent::Version), F("currentVersion", &Agent::CurrentVersion), F("cdnPath", &Agent::CDNPath),
        F("checksum", &Agent::Checksum), F("autoUpgrade", &Agent::AutoUpgrade),
        F("isSupervisor", &Agent::IsSupervisor), F("running", &Agent::Running), F("enabled", &Agent::Enabled),
        F("active", &Agent::Active), F("needsRestart", &Agent::NeedsRestart),
        F("commandsPending", &Agent::CommandsPending), F("status", &Agent::Status),
        F("lastSuccessTs", &Agent::LastSuccessTs), F("lastErrorTs", &Agent::LastErrorTs),
        F("lastErrorDesc", &Agent::LastErrorDesc), F("lastErrorEvent", &Agent::LastErrorEvent),
        F("lastSeen", &Agent::LastSeen), F("config", &Agent::Config, kOmitEmpty));
KS_DESC(agentList, F("data", &agentList::Data), F("expires", &agentList::Expires, kOmitEmpty));
KS_DESC(AgentTaskStatus, F("name", &AgentTaskStatus::Name), F("status", &AgentTaskStatus::Status),
        F("event", &AgentTaskStatus::Event), F("ts", &AgentTaskStatus::Ts));
KS_DESC(AgentStatus, F("pid", &AgentStatus::Pid), F("version", &AgentStatus::Version),
        F("started", &AgentStatus::Started), F("sha", &AgentStatus::Sha), F("ts", &AgentStatus::Ts),
        F("tasks", &AgentStatus::Tasks));
KS_DESC(Command, F("id", &Command::Id), F("command", &Command::Command), F("result", &Command::Result));
KS_DESC(commandContainer, F("data", &commandContainer::Data));
KS_DESC(ConfigElem, F("value", &ConfigElem::Value), F("source", &ConfigElem::Source, kOmitEmpty),
        F("sensitive", &ConfigElem::Sensitive, kOmitEmpty));
// Keys are matched exactly, so this one keeps its capital letter.
KS_DESC(ConfigData, F("Elems", &ConfigData::Elems));
// With kQuoted a digest of 12 is written as "12", and a bare 12 is refused when read.
KS_DESC(Event, F("start", &Event::Start), F("uuid", &Event::UUID), F("host", &Event::Host), F("type", &Event::Type),
        F("category", &Event::Category, kOmitEmpty), F("group", &Event::Group), F("metric", &Event::Metric),
        F("duration", &Event::Duration), F("level", &Event::Level), F("score", &Event::Score),
        F("digest", &Event::Digest, kQuoted), F("message", &Event::Message), F("meta", &Event::Meta),
        F("action", &Event::Action, kOmitEmpty), F("alert", &Event::Alert, kOmitEmpty),
        F("internal", &Event::Internal, kOmitEmpty), F("resolved", &Event::Resolved, kOmitEmpty));
KS_DESC(Host, F("id", &Host::ID), F("uuid", &Host::UUID), F("created", &Host::Created), F("updated", &Host::Updated),
        F("deleted", &Host::Deleted), F("lastSeen", &Host::LastSeen), F("parent", &Host::Parent),
        F("cluster", &Host::Cluster), F("name", &Host::Name), F("bindings", &Host::Bindings), F("type", &Host::Type),
        F("description", &Host::Description), F("status", &Host::Status), F("tags", &Host::Tags), F("os", &Host::Os),
        F("arch", &Host::Arch), F("options", &Host::Options, kOmitEmpty),
        F("credentials", &Host::Credentials, kOmitEmpty), F("discovered", &Host::Discovered));
KS_DESC(hostList, F("data", &hostList::Data));
KS_DESC(HostAgents, F("host", &HostAgents::Host), F("agents", &HostAgents::Agents));
KS_DESC(HostAgentsRequest, F("data", &HostAgentsRequest::Data));
KS_DESC(Result, F("statusCode", &Result::StatusCode), F("description", &Result::Description, kOmitEmpty));
KS_DESC(HostAgentsResponse, F("data", &HostAgentsResponse::Data), F("results", &HostAgentsResponse::Results));
KS_DESC(HostID, F("id", &HostID::ID), F("hash", &HostID::Hash), F("env", &HostID::Env));

#undef KS_DESC

// Lets the last branches of Write and Read stop the build for a type that has neither a branch nor
// a key table.
template <class T>
concept Record = requires { Desc<T>::name; };

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
// Matches maps with string keys alone, as a JSON object can have no others. A map with another key
// type would reach the record branch and fail its static_assert.
template <class T>
struct IsMap : std::false_type {};
template <class V>
struct IsMap<std::map<std::string, V>> : std::true_type {};

// --- encoding -------------------------------------------------------------------------------------

template <class T>
void Write(JsonWriter& w, const T& v, int flags = kPlain);

// Decides what kOmitEmpty leaves out. An optional counts as empty both when absent and when it
// holds an empty value. The flag is a run-time value, so this is compiled for the type of each
// field in the tables, flagged or not: what an optional member holds must have empty().
template <class T>
bool Empty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else if constexpr (IsOptional<T>::value) return !v || v->empty();
  else if constexpr (IsVector<T>::value || IsMap<T>::value) return v.empty();
  else return false;
}

// Picks the form from the static type and recurses into containers and records. The order of the
// branches matters: bool is also an unsigned integral type, so tested later it would be written as
// a number.
template <class T>
void Write(JsonWriter& w, const T& v, int flags) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Float(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    if (flags & kQuoted) w.QuotedUint(v);
    else w.Uint(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    w.Raw(v.text);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    w.Bytes(v.data);
  } else if constexpr (IsOptional<T>::value) {
    // The flags end here and at list and map elements: what lies inside is written with kPlain.
    if (v) Write(w, *v);
    else w.Null();
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) Write(w, e);
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Write(w, e);
    }
    w.EndObject();
  } else {
    static_assert(Record<T>);
    w.BeginObject();
    // The fold over the comma operator runs left to right, which gives the table's order. An
    // omitted field skips its key together with its value. A Result with code 200 and no
    // description becomes {"statusCode":200}, while a code of 0 is still written, since that row
    // has no kOmitEmpty.
    std::apply(
        [&](const auto&... f) {
          ((f.flags & kOmitEmpty && Empty(v.*(f.member)) ? void() : (w.Key(f.key), Write(w, v.*(f.member), f.flags))),
           ...);
        },
        Desc<T>::fields());
    w.EndObject();
  }
}

// --- decoding -------------------------------------------------------------------------------------

template <class T>
std::string TypeName() {
  // The type names in errors follow Go's spelling. An optional adds nothing of its own, so
  // List<Agent> gives "[]apiclient.Agent".
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  else if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  else if constexpr (std::is_same_v<T, int64_t>) return "int64";
  else if constexpr (std::is_same_v<T, RawJSON>) return "interface {}";
  else if constexpr (std::is_same_v<T, Bytes>) return "[]uint8";
  else if constexpr (IsOptional<T>::value) return TypeName<typename T::value_type>();
  else if constexpr (IsVector<T>::value) return "[]" + TypeName<typename T::value_type>();
  else if constexpr (IsMap<T>::value) return "map[string]" + TypeName<typename T::mapped_type>();
  else return std::string("apiclient.") + Desc<T>::name;
}

// Numbers fall to the default case and carry their own text, as in "number 1.5", so an error about
// a range shows the value.
std::string KindOf(const Json& j) {
  switch (j.kind()) {
    case Kind::String: return "string";
    case Kind::Bool: return "bool";
    case Kind::Object: return "object";
    case Kind::Array: return "array";
    case Kind::Null: return "null";
    default: return "number " + std::string(j.Text());
  }
}

// State shared by all the Read calls of one decoding. Failures are recorded here and not returned,
// which is how reading goes on past a bad member.
struct Ctx {
  core::Error err;
  std::string where;  // "Record.key" of the member being read, empty at the top

  // Keeps the first failure and drops later ones. The string "up" for a host's status gives "json:
  // cannot unmarshal string into field Host.status of type int64"; with no member being read,
  // "field ..." becomes "value". A non-empty kind replaces the description taken from j.
  template <class T>
  void Mismatch(const Json& j, const std::string& kind = "") {
    if (err) return;
    std::string into = where.empty() ? "value" : "field " + where;
    err = core::Error::New("json: cannot unmarshal " + (kind.empty() ? KindOf(j) : kind) + " into " + into +
                           " of type " + TypeName<T>());
  }
};

template <class T>
void Read(const Json& j, T& out, Ctx& c, int flags = kPlain);

// Checks the range before it casts, so a number that does not fit leaves out as it was. For
// uint32_t, 4294967295 is taken and 4294967296 is a mismatch. An Integer-kind number is a mismatch
// for an unsigned T, whatever its value.
template <class T>
void ReadInteger(const Json& j, T& out, Ctx& c) {
  if (j.kind() == Kind::Unsigned) {
    auto v = j.Uint();
    if (v <= static_cast<uint64_t>(std::numeric_limits<T>::max())) out = static_cast<T>(v);
    else c.Mismatch<T>(j);
  } else if (j.kind() == Kind::Integer) {
    auto v = j.Int();
    if (std::is_signed_v<T> && v >= static_cast<int64_t>(std::numeric_limits<T>::min())) out = static_cast<T>(v);
    else c.Mismatch<T>(j);
  } else {
    c.Mismatch<T>(j);
  }
}

// The counterpart of Write, with its branches in the same spirit. A scalar of the wrong type is
// reported to c and keeps its earlier value.
template <class T>
void Read(const Json& j, T& out, Ctx& c, int flags) {
  // null leaves a plain value as it was and empties a list or map; a value kept as JSON is "null"
  // (an element of the tags, which its encoding writes back as null).
  if (j.IsNull()) {
    if constexpr (std::is_same_v<T, RawJSON>) out.text = "null";
    else if constexpr (IsOptional<T>::value) out.reset();
    else if constexpr (IsVector<T>::value || IsMap<T>::value) out.clear();
    // Returning before the type checks means that null is no mismatch for any type.
    return;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (j.IsString()) out = j.Str();
    else c.Mismatch<T>(j);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (j.IsBool()) out = j.Bool();
    else c.Mismatch<T>(j);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (j.IsNumber()) out = j.Number();
    else c.Mismatch<T>(j);
  } else if constexpr (std::is_integral_v<T>) {
    if (flags & kQuoted) {
      if (!j.IsString()) {
        c.Mismatch<T>(j);
        return;
      }
      // ParseUint checks against 64 bits, and the comparison after it narrows that to T. The error
      // quotes the text itself, since "string" alone would not tell why a string was refused.
      std::string s(j.Str());
      auto [v, err] = core::ParseUint(s, 10, 64);
      if (err || v > std::numeric_limits<T>::max()) c.Mismatch<T>(j, "string " + core::Quote(s));
      else out = static_cast<T>(v);
    } else {
      ReadInteger(j, out, c);
    }
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    out.text = CompactJSON(j.Text());  // as sent, never written out again from its parts
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (!j.IsString()) {
      c.Mismatch<T>(j);
      return;
    }
    auto [v, err] = Base64Decode(j.Str());
    // The decoder's own error is kept as it is, without the member's name, and still gives way to
    // an earlier failure.
    if (err) {
      if (!c.err) c.err = err;
    } else {
      out.data = std::move(v);
    }
  } else if constexpr (IsOptional<T>::value) {
    // Reading goes into a fresh value, so a new list replaces the old one. A map is moved in
    // first, so that its present entries survive as they do for a map that is not optional.
    typename T::value_type v{};
    if constexpr (IsMap<typename T::value_type>::value) {
      if (out) v = std::move(*out);
    }
    Read(j, v, c);
    out = std::move(v);
  } else if constexpr (IsVector<T>::value) {
    if (!j.IsArray()) {
      c.Mismatch<T>(j);
      return;
    }
    out.clear();
    j.Each([&](std::string_view, const Json& e) {
      // Each element starts from its defaults, so nothing carries over from the one before. A null
      // element stays at those defaults: [null,"a"] read as strings gives "" and "a".
      typename T::value_type v{};
      Read(e, v, c);
      out.push_back(std::move(v));
    });
  } else if constexpr (IsMap<T>::value) {
    if (!j.IsObject()) {
      c.Mismatch<T>(j);
      return;
    }
    j.Each([&](std::string_view k, const Json& e) {
      // The map is not cleared, so entries under other keys stay. An entry already under this key
      // is read over in place, and a record there keeps the members its new object does not name.
      auto& slot = out[std::string(k)];
      Read(e, slot, c);
    });
  } else {
    static_assert(Record<T>);
    if (!j.IsObject()) {
      c.Mismatch<T>(j);
      return;
    }
    // A nested record overwrites where, so the outer place is put back at the end. Without that,
    // in a HostAgents list "agents" holding an object and then 5, the 5 would be reported under
    // the last Agent key read and not under HostAgents.agents.
    std::string outer = std::move(c.where);
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fld) {
            // The lookup starts from the table and not from the text, so unknown keys are never
            // visited. When several members are bad, the failure reported is the first in table
            // order, wherever it stands in the text.
            std::optional<Json> m = j.Find(fld.key);
            if (!m) return;
            c.where = std::string(Desc<T>::name) + "." + fld.key;
            Read(*m, out.*(fld.member), c, fld.flags);
          };
          (one(f), ...);
        },
        Desc<T>::fields());
    c.where = std::move(outer);
  }
}

// The value of the four hexadecimal digits at text[i], or -1 when there are not four there.
int Hex4(std::string_view text, size_t i) {
  // The length is checked before any digit is read, so a caller may pass an index near or past the
  // end of the text.
  if (i + 4 > text.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; k++) {
    char c = text[k];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The text with every byte inside a JSON string that is not part of valid UTF-8 replaced by
// U+FFFD, and every \u escape of an unpaired surrogate by \ufffd, as the writer treats them; no
// value when nothing needed replacing. Outside strings nothing changes, so a stray byte there
// stays the syntax error it is.
std::optional<std::string> MendStrings(std::string_view text) {
  std::string out;
  // Everything before copied is already in out or was replaced. Text is appended only when a
  // replacement comes, so a text that needs none is never copied.
  size_t copied = 0;
  bool changed = false;
  auto replace = [&](size_t at, size_t len, std::string_view with) {
    out.append(text.substr(copied, at - copied));
    out.append(with);
    copied = at + len;
    changed = true;
  };
  bool inString = false;
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    if (!inString) {
      inString = b == '"';
      i++;
    } else if (b == '"') {
      inString = false;
      i++;
    } else if (b == '\\') {
      // Hex4 gives -1 for short or malformed digits, which no surrogate test below accepts, so
      // such an escape falls to the last branch.
      int u = i + 1 < text.size() && text[i + 1] == 'u' ? Hex4(text, i + 2) : -1;
      if (u >= 0xD800 && u <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
          Hex4(text, i + 8) >= 0xDC00 && Hex4(text, i + 8) <= 0xDFFF) {
        i += 12;  // a pair
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        replace(i, 6, "\\ufffd");
        i += 6;
      } else {
        // Stepping over both bytes keeps an escaped quote from ending the string, and the second
        // of two backslashes from starting an escape.
        i += 2;  // any other escape; a malformed one stays the parser's error
      }
    } else if (b < 0x80) {
      i++;
    } else {
      auto [rune, n] = core::utf8::DecodeRune(text.substr(i));
      // The length tells an invalid byte from a real U+FFFD in the text, which decodes to the same
      // rune but takes three bytes.
      if (rune == core::utf8::kRuneError && n == 1) replace(i, 1, "\xEF\xBF\xBD");
      i += n;
    }
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace

template <class T>
void WriteJSON(JsonWriter& w, const T& v) {
  Write(w, v);
}

// Refuses blank input, mends the strings, parses, then reads the root into out. A parse error
// returns before out is touched; a mismatch found while reading leaves out partly filled.
template <class T>
core::Error DecodeJSON(std::string_view text, T& out) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) i++;
  if (i == text.size()) return tethra::ErrEOF;
  // The mended copy lives until the function returns, because text is a view into it from here on
  // and RawJSON members are read from the document's text.
  std::optional<std::string> mended = MendStrings(text);
  if (mended) text = *mended;
  JsonDoc doc;
  if (core::Error err = doc.Parse(text)) return err;
  Ctx c;
  Read(doc.Root(), out, c);
  return c.err;
}

// The templates are defined in this source file, so other files can link against them only for the
// types listed below. A new record needs a line here besides its key table.
#define KS_INSTANTIATE(T)                                   \
  template void WriteJSON<T>(JsonWriter&, const T&);        \
  template core::Error DecodeJSON<T>(std::string_view, T&);

KS_INSTANTIATE(Agent)
KS_INSTANTIATE(agentList)
KS_INSTANTIATE(AgentTaskStatus)
KS_INSTANTIATE(AgentStatus)
KS_INSTANTIATE(Command)
KS_INSTANTIATE(commandContainer)
KS_INSTANTIATE(ConfigElem)
KS_INSTANTIATE(ConfigData)
KS_INSTANTIATE(Event)
KS_INSTANTIATE(Host)
KS_INSTANTIATE(hostList)
KS_INSTANTIATE(HostAgents)
KS_INSTANTIATE(HostAgentsRequest)
KS_INSTANTIATE(Result)
KS_INSTANTIATE(HostAgentsResponse)
KS_INSTANTIATE(HostID)
KS_INSTANTIATE(StringMap)
KS_INSTANTIATE(Bytes)
KS_INSTANTIATE(std::vector<Agent>)

#undef KS_INSTANTIATE

}  // namespace ks::apiclient
