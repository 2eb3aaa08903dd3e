// The text of Linux's /proc/net/tcp and /proc/net/tcp6 tables and of the links of /proc that name
// sockets and namespaces.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tethra/ip.h"

namespace ks::sys::ps {

struct ProcNetTcpRow {
  tethra::IP local;  // an IPv4-mapped address of the tcp6 table is held in its IPv4 form
  uint16_t port = 0;
  bool listening = false;
  uint64_t inode = 0;
};

// The rows of a table's text (heading line skipped). The addresses are written as the kernel's
// 32-bit words in hexadecimal, each word's bytes in the machine's order; a line that does not
// read is skipped. The kernel writes the table a piece at a time, and a socket that comes or goes
// between two pieces can list another twice: a socket's row is kept once (the sockets of no inode,
// those closed and waiting out their time, are each kept).
std::vector<ProcNetTcpRow> parseProcNetTcp(std::string_view text);

// The inode of a link of /proc that names an object of the kind with its inode: a descriptor's
// "socket:[12345]" (kind "socket"), a namespace's "net:[4026531840]" (kind "net"); false for any
// other link.
bool parseInodeLink(std::string_view link, std::string_view kind, uint64_t* inode);

}  // namespace ks::sys::ps
