/*
 * Maps each CQL opcode to its name, its direction and the function that decodes its body, and
 * holds settings that the decoder shares. A request row can carry only a procReq and a response
 * row only a procRsp. REGISTER and EVENT have neither, so a caller must test the pointer before
 * calling through it.
 */
#include "proto/cstar/opcode.h"

namespace ks::cstar {

// When false, procPrepare keeps no statement text, and a later EXECUTE of that statement reads no
// bound values.
bool samplingEnabled = false;
digest::SqlDigestFlags cqlDigestFlags = 0;
core::Duration slowQueryThreshold = std::chrono::milliseconds(100);

const std::map<opcodeType, opcodeDesc>& opcodeTable() {
  static const auto* table = new std::map<opcodeType, opcodeDesc>{
      {0x00, {false, "ERROR", nullptr, procError}},
      {0x01, {true, "STARTUP", procStartup, nullptr}},
      {0x02, {false, "READY", nullptr, procReady}},
      {0x03, {false, "AUTHENTICATE", nullptr, procAuthenticate}},
      {0x05, {true, "OPTIONS", procOptions, nullptr}},
      {0x06, {false, "SUPPORTED", nullptr, procSupported}},
      {0x07, {true, "QUERY", procQuery, nullptr}},
      {0x08, {false, "RESULT", nullptr, procResult}},
      {0x09, {true, "PREPARE", procPrepare, nullptr}},
      {0x0A, {true, "EXECUTE", procExecute, nullptr}},
      {0x0B, {true, "REGISTER", nullptr, nullptr}},
      {0x0C, {false, "EVENT", nullptr, nullptr}},
      {0x0D, {true, "BATCH", procBatch, nullptr}},
      {0x0E, {false, "AUTH_CHALLENGE", nullptr, procAuthChallenge}},
      {0x0F, {true, "AUTH_RESPONSE", procAuthResponse, nullptr}},
      {0x10, {false, "AUTH_SUCCESS", nullptr, procAuthSuccess}},
  };
  return *table;
}

std::string String(opcodeType op) {
  const auto& t = opcodeTable();
  auto it = t.find(op);
  return it == t.end() ? "unknown" : it->second.name;
}

}  // namespace ks::cstar
