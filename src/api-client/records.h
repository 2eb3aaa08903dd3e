// The records that cross the wire between the agent and the service's API, with their JSON forms.
//
// Every record's members are written in declaration order under their keys (records.cpp holds
// the key table). Rules of the JSON form:
//   - a member marked "omit when empty" is left out when it is 0, false, "" or an empty map/list;
//   - a List member that was never filled (absent) is written as null, one made empty as [];
//   - maps are objects with their keys in ascending byte order;
//   - Event.Digest is an unsigned 64-bit number written as its digits inside a string;
//   - Bytes are one string of standard base64.
// Reading: each key fills the member of exactly that key, other keys are ignored, a missing key
// leaves the member as it was; a value of the wrong JSON type, or a number outside its member's
// range (a negative value for an unsigned member, a fraction for an integer), fails the decoding.
// Decoding goes on past such a member and reports the first failure, so a record is filled as far
// as its keys match. A text nested deeper than kMaxJSONDepth (api-client/json_doc.h) is refused
// whole.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/json.h"
#include "core/error.h"

namespace ks::apiclient {

// A list whose absence (never filled: null on the wire) differs from emptiness ([]).
template <class T>
using List = std::optional<std::vector<T>>;

using StringMap = std::map<std::string, std::string>;

// A JSON value kept as its text (the members of Host.Tags): read, it is the text as sent without
// the white space between tokens (null as "null"); written, that text unchanged.
struct RawJSON {
  std::string text;
  bool operator==(const RawJSON&) const = default;
};

// Bytes that travel as one base64 string (a profile upload).
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

using Ts = uint32_t;

struct Agent {
  std::string Agent;
  uint64_t OsHost = 0;
  uint64_t TargetHost = 0;
  std::string Version;
  std::string CurrentVersion;
  std::string CDNPath;
  std::string Checksum;
  bool AutoUpgrade = false;
  bool IsSupervisor = false;
  bool Running = false;
  bool Enabled = false;
  bool Active = false;
  bool NeedsRestart = false;
  int64_t CommandsPending = 0;
  std::string Status;
  Ts LastSuccessTs = 0;
  Ts LastErrorTs = 0;
  std::string LastErrorDesc;
  std::string LastErrorEvent;
  Ts LastSeen = 0;
  StringMap Config;  // omit when empty
  bool operator==(const struct Agent&) const = default;
};

struct agentList {
  List<Agent> Data;
  int64_t Expires = 0;  // omit when empty
};

struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;
  apiclient::Ts Ts = 0;
  bool operator==(const AgentTaskStatus&) const = default;
};

struct AgentStatus {
  int64_t Pid = 0;
  std::string Version;
  apiclient::Ts Started = 0;
  std::string Sha;
  apiclient::Ts Ts = 0;
  List<AgentTaskStatus> Tasks;
  bool operator==(const AgentStatus&) const = default;
};

struct Command {
  uint64_t Id = 0;
  std::string Command;
  std::string Result;
  bool operator==(const struct Command&) const = default;
};

struct commandContainer {
  List<Command> Data;
};

struct ConfigElem {
  std::string Value;
  std::string Source;      // omit when empty
  bool Sensitive = false;  // omit when empty
  bool operator==(const ConfigElem&) const = default;
};

struct ConfigData {
  std::optional<std::map<std::string, ConfigElem>> Elems;
  bool operator==(const ConfigData&) const = default;
};

struct Event {
  Ts Start = 0;
  std::string UUID;
  uint64_t Host = 0;
  std::string Type;
  std::string Category;  // omit when empty
  std::string Group;
  std::string Metric;
  double Duration = 0;
  std::string Level;
  double Score = 0;
  uint64_t Digest = 0;  // in quotes
  std::string Message;
  std::string Meta;
  std::string Action;     // omit when empty
  uint32_t Alert = 0;     // omit when empty
  bool Internal = false;  // omit when empty
  bool Resolved = false;  // omit when empty
  bool operator==(const Event&) const = default;
};

struct Host {
  uint64_t ID = 0;
  std::string UUID;
  Ts Created = 0;
  Ts Updated = 0;
  Ts Deleted = 0;
  Ts LastSeen = 0;
  uint64_t Parent = 0;
  uint64_t Cluster = 0;
  std::string Name;
  List<std::string> Bindings;
  std::string Type;
  std::string Description;
  int64_t Status = 0;
  List<RawJSON> Tags;
  std::string Os;
  std::string Arch;
  StringMap Options;      // omit when empty
  StringMap Credentials;  // omit when empty
  Ts Discovered = 0;
  bool operator==(const Host&) const = default;
};

struct hostList {
  List<Host> Data;
};

struct HostAgents {
  struct Host Host;
  List<Agent> Agents;
  bool operator==(const HostAgents&) const = default;
};

struct HostAgentsRequest {
  List<HostAgents> Data;
};

struct Result {
  int64_t StatusCode = 0;
  std::string Description;  // omit when empty
  bool operator==(const Result&) const = default;
};

struct HostAgentsResponse {
  List<HostAgents> Data;
  List<Result> Results;
};

struct HostID {
  int64_t ID = 0;
  std::string Hash;
  uint32_t Env = 0;
  bool operator==(const HostID&) const = default;
};

// Writes v as one JSON value. Defined for every record above, for StringMap, Bytes,
// std::vector<Agent> and std::map<std::string, std::string>-like maps of the operations.
template <class T>
void WriteJSON(JsonWriter& w, const T& v);

// The compact JSON text of v, or the encoding's error (a NaN or infinite float).
template <class T>
core::Result<std::string> EncodeJSON(const T& v) {
  JsonWriter w;
  WriteJSON(w, v);
  return {w.str(), w.err()};
}

// Decodes the first JSON value of text into out (text after it is not looked at). An input that
// holds no value at all fails with tethra::ErrEOF ("EOF"); a value cut short with "unexpected EOF".
template <class T>
core::Error DecodeJSON(std::string_view text, T& out);

}  // namespace ks::apiclient
