// The CQL opcode table: which opcodes have a handler and on which side of the connection they
// travel. Built once, on first use, and read-only afterwards (safe from any thread).
#pragma once

#include <map>
#include <string>

#include "proto/cstar/frame.h"
#include "proto/cstar/request.h"
#include "proto/cstar/response.h"

namespace ks::cstar {

struct opcodeDesc {
  bool isRequest = false;  // sent by a client
  std::string name;        // the protocol name
  reqResult (*procReq)(const FramePtr&) = nullptr;              // request rows with a handler
  responseValue (*procRsp)(const cassaFrame&) = nullptr;  // response rows with a handler
};

// The 16 rows, opcodes 0x00 to 0x10 without 0x04.
const std::map<opcodeType, opcodeDesc>& opcodeTable();

// The row's name, or "unknown" for an opcode with no row.
std::string String(opcodeType op);

}  // namespace ks::cstar
