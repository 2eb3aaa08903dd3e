/*
 * Formats devices and addresses, and extends loopback devices with the addresses found elsewhere.
 * The address text doubles as the identity in that step, so a change to TcpAddr::String also
 * changes which addresses count as equal.
 */
#include "proto/tcp/sniffer/device.h"

#include <map>
#include <set>

#include "core/fmt.h"
#include "tethra/hostport.h"

namespace ks::sniffer {

std::string TcpAddr::String() const {
  // An invalid IP gives an empty host, as in ":3306".
  std::string host = IP.valid() ? IP.String() : "";
  if (!Zone.empty()) host += "%" + Zone;
  return tethra::JoinHostPort(host, std::to_string(Port));
}

std::string Netdevice::String() const {
  std::string binds;
  for (const auto& b : Binds) {
    if (!binds.empty()) binds += " | ";
    binds += b ? b->String() : "<nil>";
  }
  std::string flags;
  if (Err) flags += "Error ";
  if (IsLoopback) flags += "IsLoopback ";
  return core::Sprintf("%s(%s%s)", Name, flags, binds);
}

int Netdevice::Port() const { return Binds.empty() || !Binds.front() ? 0 : Binds.front()->Port; }

void addAddressesToLoopbacks(std::vector<Netdevice>& devices) {
  // The pointers stay valid because only loopback devices, which are not collected from, are
  // changed below.
  std::map<std::string, const TcpAddr*> collected;
  for (const auto& d : devices) {
    if (d.IsLoopback || d.Err) continue;
    for (const auto& b : d.Binds) {
      if (b) collected.emplace(b->String(), b.get());
    }
  }
  if (collected.empty()) return;
  for (auto& d : devices) {
    if (!d.IsLoopback || d.Err) continue;
    std::set<std::string> own;
    for (const auto& b : d.Binds) {
      if (b) own.insert(b->String());
    }
    for (const auto& [text, addr] : collected) {
      // A fresh copy, so that editing one device's bind leaves the other's alone.
      if (!own.count(text)) d.Binds.push_back(std::make_shared<TcpAddr>(*addr));
    }
  }
}

}  // namespace ks::sniffer
