/*
 * Reads the kernel's TCP tables and the inode links of /proc, whose shared key, the socket inode,
 * lets a caller match table rows to a process's descriptors. Parsing is strict: a number must fill
 * its whole field, and a table line that fails is skipped without spoiling the rest.
 */
#include "sys/ps/proc_net_linux.h"

#include <array>
#include <charconv>
#include <cstring>
#include <unordered_set>

#include "core/strings.h"

namespace ks::sys::ps {

namespace {

// The Linux state number of a listening socket.
constexpr unsigned kProcListen = 0x0A;

bool hexWord(std::string_view s, uint32_t* out) {
  if (s.size() != 8) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 16);
  // from_chars stops quietly at the first character that is not a digit, so the end pointer must
  // be checked too.
  return ec == std::errc() && p == s.data() + s.size();
}

// "0100007F:1F90" or the tcp6 form with 32 hexadecimal digits before the colon.
bool parseLocal(std::string_view field, ProcNetTcpRow* row) {
  const size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view addr = field.substr(0, colon);
  std::string_view port = field.substr(colon + 1);
  unsigned p = 0;
  auto [pe, pec] = std::from_chars(port.data(), port.data() + port.size(), p, 16);
  if (pec != std::errc() || pe != port.data() + port.size() || p > 0xFFFF) return false;
  // The port is stored before the address is checked, so a row is partly filled on failure and the
  // caller must discard it.
  row->port = static_cast<uint16_t>(p);
  if (addr.size() != 8 && addr.size() != 32) return false;
  std::array<uint8_t, 16> bytes{};
  for (size_t w = 0; w < addr.size() / 8; ++w) {
    uint32_t word = 0;
    if (!hexWord(addr.substr(w * 8, 8), &word)) return false;
    std::memcpy(bytes.data() + w * 4, &word, 4);
  }
  row->local = addr.size() == 8 ? tethra::IP::V4(bytes[0], bytes[1], bytes[2], bytes[3]) : tethra::IP::V6(bytes);
  return true;
}

}  // namespace

std::vector<ProcNetTcpRow> parseProcNetTcp(std::string_view text) {
  std::vector<ProcNetTcpRow> rows;
  std::unordered_set<uint64_t> seen;
  bool heading = true;
  for (const std::string& line : core::Split(text, "\n")) {
    if (heading) {
      heading = false;
      continue;
    }
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    std::vector<std::string> f = core::Fields(line);
    // The inode is field 9, so ten fields are needed; this also drops the empty piece after the
    // final newline.
    if (f.size() < 10) continue;
    ProcNetTcpRow row;
    if (!parseLocal(f[1], &row)) continue;
    unsigned st = 0;
    auto [se, sec] = std::from_chars(f[3].data(), f[3].data() + f[3].size(), st, 16);
    if (sec != std::errc() || se != f[3].data() + f[3].size()) continue;
    row.listening = st == kProcListen;
    auto [ie, iec] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), row.inode, 10);
    if (iec != std::errc() || ie != f[9].data() + f[9].size()) continue;
    // The inode is recorded only once the whole line has parsed, so a bad line cannot hide a later
    // good one.
    if (row.inode != 0 && !seen.insert(row.inode).second) continue;
    rows.push_back(row);
  }
  return rows;
}

bool parseInodeLink(std::string_view link, std::string_view kind, uint64_t* inode) {
  if (link.size() <= kind.size() + 3 || link.substr(0, kind.size()) != kind || link.substr(kind.size(), 2) != ":[" ||
      link.back() != ']') {
    return false;
  }
  // For "socket:[12345]" this takes 14 - 6 - 3 = 5 characters from position 8. The length check
  // above guarantees at least one.
  std::string_view digits = link.substr(kind.size() + 2, link.size() - kind.size() - 3);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *inode, 10);
  // A link such as "net:[12x]" fails here after 12 has been stored in *inode, so callers must go
  // by the result.
  return ec == std::errc() && p == digits.data() + digits.size();
}

}  // namespace ks::sys::ps
