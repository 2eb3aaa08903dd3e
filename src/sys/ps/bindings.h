// Listening bindings: the set of TCP addresses a service listens on, with an optional namespace,
// its one text form, and the listening addresses of a process read from the system's TCP tables.
//
// The text form is part of the identity of a discovered database host (its uuid is derived from
// it), so String must reproduce it byte for byte: "a,b" without a namespace, "ns@(a,b)" with one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tethra/context.h"
#include "tethra/ip.h"

namespace ks::sys::ps {

// A value with no address stands for "no Bindings": every constructor below gives either that or
// a value with at least one address in canonical form ("1.2.3.4:80", "[::1]:80").
class Bindings {
 public:
  Bindings() = default;

  explicit operator bool() const { return !bind_.empty(); }

  // The addresses joined by ",".
  std::string GetBinds() const;
  // "ns@(a,b)", or "a,b" without a namespace; "" for no Bindings.
  std::string String() const;
  const std::vector<std::string>& GetRawBinds() const { return bind_; }
  const std::string& GetNamespace() const { return namespace_; }

  bool operator==(const Bindings&) const = default;

 private:
  friend Bindings makeBindings(std::vector<std::string> bind, std::string ns);
  std::vector<std::string> bind_;
  std::string namespace_;
};

// Reads the text form. With resolve, a host name with a port gives one address per address the
// name resolves to, and the list is sorted (duplicates kept). No Bindings when the namespace part
// is malformed ("@" present but not exactly one "@(", an empty namespace, no closing ")") or any
// comma-separated piece, an empty one included, is not an address.
Bindings ParseBindings(const std::string& text, bool resolve);

// The addresses canonicalised without name lookups, in the given order; no Bindings when the list
// is empty or any address is invalid. The namespace is kept as given.
Bindings NewBindings(const std::vector<std::string>& addresses, const std::string& ns);

// As NewBindings, with name lookups, sorted in ascending byte order.
Bindings newSortedBindings(const std::vector<std::string>& addresses, const std::string& ns);

// The address families of GetProcessBindings: bit 0 the IPv4 table, bit 1 the IPv6 table.
inline constexpr int kFamilyIPv4 = 1;
inline constexpr int kFamilyIPv6 = 2;

// The listening TCP addresses of the process in the tables of the families asked for (both by
// default; the IPv6 table holds IPv4-mapped addresses too, written in their IPv4 form),
// canonicalised and sorted; no Bindings when it listens on none. name is used only in debug lines
// ("?" when empty). A table that cannot be read contributes nothing and is warned about once per
// change of its failure. Calls may come from any thread.
Bindings GetProcessBindings(uint32_t pid, const std::string& name, int families = kFamilyIPv4 | kFamilyIPv6);

// The listening TCP sockets of the host at one moment, for the listening addresses of many
// processes at the cost of one reading: on Linux one netlink sock_diag dump of the listening
// sockets of each network namespace met, read when first needed (another namespace's from a
// thread that enters it; where that is not allowed, one reading of /proc/PID/net/tcp and tcp6 of
// a process in it); on Windows one read of each TCP table.
// A socket opened after the reading is not seen. One thread at a time.
//
// A reading for work that may be called off (a discovery round) watches stop: on Linux, where a
// process's descriptors are read one by one, a process whose reading is under way when stop is
// raised, and every later one, has no bindings (its descriptors are left unread).
class ListeningSockets {
 public:
  explicit ListeningSockets(tethra::ContextPtr stop = nullptr);
  ~ListeningSockets();
  ListeningSockets(const ListeningSockets&) = delete;
  ListeningSockets& operator=(const ListeningSockets&) = delete;

  // As GetProcessBindings, from this reading.
  Bindings Of(uint32_t pid, const std::string& name, int families = kFamilyIPv4 | kFamilyIPv6);

  // The platform half's state (bindings_linux.cpp, bindings_windows.cpp).
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Namespaces of containers are not entered on any platform this program runs on: both do nothing.
void DisableNamespaces();
void EnableNamespaces();

// --- the portable parts of reading the tables ---------------------------------------------------

inline constexpr uint32_t kTcpStateListen = 2;

// One row of a TCP table as the platform halves hand it over: the state (kTcpStateListen for a
// listening socket), the owning process, the local address and the local port in host order.
struct TcpRow {
  uint32_t state = 0;
  uint32_t pid = 0;
  tethra::IP local;
  uint16_t port = 0;
};

enum class Family { kIPv4, kIPv6 };

// Appends the text of each listening row of pid with a port other than 0: "1.2.3.4:80" for the
// IPv4 table, "[addr]:80" for the IPv6 table (an IPv4-mapped address in dotted form, no scope).
void appendListening(std::vector<std::string>& out, const std::vector<TcpRow>& rows, uint32_t pid, Family family,
                     const std::string& name);

// The remembered failure status of one table: a failure is warned about only when its status
// differs from the one remembered; a success forgets it.
class tableStatus {
 public:
  // Records a read's status (0 for success); true when the failure is to be warned about.
  bool Note(uint32_t status);

 private:
  std::mutex mu_;
  uint32_t last_ = 0;
};

}  // namespace ks::sys::ps
