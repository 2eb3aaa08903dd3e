// The response side of the CQL decoder: one handler per server opcode that has one. A handler
// reads the body of a server frame and returns one decoded value, or nothing; the pending state of
// the request on the same stream takes that value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "proto/cstar/frame.h"

namespace ks::cstar {

// A column type id as the native protocol numbers its type options.
using fieldType = uint16_t;

enum resultType : uint8_t {
  resultVoid = 1,
  resultRows = 2,
  resultSetKeyspace = 3,
  resultPrepared = 4,
  resultSchemaChange = 5,
};

struct dtError {
  uint64_t code = 0;
  core::Time ts{};
};

struct dtResult {
  core::Time ts{};
  std::string db;         // Rows, Prepared: the global table spec's keyspace; Set_keyspace: the keyspace
  std::string prepareID;  // Prepared: the new statement's id bytes
  std::vector<fieldType> fields;  // Prepared: the bound variables' type ids
  uint64_t rowCount = 0;  // Rows
  uint32_t warnings = 0;
  resultType kind = resultVoid;
};

struct dtAuthSuccess {
  bool ok = true;
};

// What a response handler yields: nothing (monostate) or one decoded value.
using responseValue = std::variant<std::monostate, dtError, dtResult, dtAuthSuccess>;

responseValue procError(const cassaFrame& f);
responseValue procReady(const cassaFrame& f);
responseValue procAuthenticate(const cassaFrame& f);
responseValue procSupported(const cassaFrame& f);
responseValue procResult(const cassaFrame& f);
responseValue procAuthChallenge(const cassaFrame& f);
responseValue procAuthSuccess(const cassaFrame& f);

// Type options nest (a list of maps of tuples ...) at most this deep; a deeper option is refused.
inline constexpr int kMaxTypeDepth = 32;

// One type option: the bytes it used and its outer id. A refused id gives "unsupported colType %x";
// a short option "EOF"; nesting beyond kMaxTypeDepth "type nesting too deep".
struct TypeOption {
  size_t used = 0;
  fieldType id = 0;
  core::Error err;
};
TypeOption readRowValueTypeOption(std::string_view b, int depth = 0);

// The result metadata after a result's leading fields: the bytes after it and the column type ids,
// or ok false on failure (a debug line tells which field failed). Sets r.db from a global table spec.
struct Metadata {
  bool ok = false;
  std::string_view rest;
  std::vector<fieldType> types;
};
Metadata readMetadata(dtResult& r, std::string_view b, uint16_t stream, bool prepared, uint8_t version);

// The authenticator classes servers have announced; each new one is reported once at INFO level.
// The set holds at most kMaxKnownAuthenticators classes: a class beyond that is reported at debug
// level only and not remembered, so a hostile server cannot grow it without bound.
inline constexpr size_t kMaxKnownAuthenticators = 64;
// Whether class is to be reported: a new class is added and reported (true) while there is room;
// a known class, or any class once the set is full, is not (false).
bool newAuthenticator(std::string_view cls);
// Back to the one class known at start (for tests).
void resetKnownAuthenticators();

}  // namespace ks::cstar
