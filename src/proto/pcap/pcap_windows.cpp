// The capture library's entry points, forwarded to Npcap's wpcap.dll in the system directory's
// Npcap folder, bound at their first call (w32/binding.h). Every capture call is preceded by
// LibraryReady on the way in (Pcap::Open, Pcap::OpenFile), so none of them meets a missing
// library; a procedure that the installed library lacks panics with its name.
#include "core/fmt.h"
#include "proto/pcap/libpcap.h"
#include "w32/binding.h"

namespace ks::pcap {

// Looks the library up through the shared binder and reports a missing one as an ordinary error.
// Callers must test this before the first forwarded call, because the forwarders below have no way
// to return such an error.
core::Error LibraryReady() {
  const w32::Loaded lib = w32::SystemBinder().Library(w32::kWpcap);
  if (lib.address == nullptr) return core::Errorf("pcap: packet capture is not available: %s: %s", w32::kWpcap, lib.reason);
  return {};
}

}  // namespace ks::pcap

namespace {

// One binding for each entry point. The function type given here must agree with the declaration
// in libpcap.h and the string with the exported name: the compiler can check neither against the
// DLL, and a wrong type would corrupt the call.
ks::w32::Proc<pcap_t* (*)(const char*, char*)> createProc{ks::w32::kWpcap, "pcap_create"};
ks::w32::Proc<int (*)(pcap_t*, int)> setSnaplenProc{ks::w32::kWpcap, "pcap_set_snaplen"};
ks::w32::Proc<int (*)(pcap_t*, int)> setPromiscProc{ks::w32::kWpcap, "pcap_set_promisc"};
ks::w32::Proc<int (*)(pcap_t*, int)> setTimeoutProc{ks::w32::kWpcap, "pcap_set_timeout"};
ks::w32::Proc<int (*)(pcap_t*)> activateProc{ks::w32::kWpcap, "pcap_activate"};
ks::w32::Proc<pcap_t* (*)(const char*, char*)> openOfflineProc{ks::w32::kWpcap, "pcap_open_offline"};
ks::w32::Proc<int (*)(pcap_t*)> datalinkProc{ks::w32::kWpcap, "pcap_datalink"};
ks::w32::Proc<int (*)(pcap_t*, bpf_program*, const char*, int, bpf_u_int32)> compileProc{ks::w32::kWpcap, "pcap_compile"};
ks::w32::Proc<int (*)(pcap_t*, bpf_program*)> setfilterProc{ks::w32::kWpcap, "pcap_setfilter"};
ks::w32::Proc<void (*)(bpf_program*)> freecodeProc{ks::w32::kWpcap, "pcap_freecode"};
ks::w32::Proc<int (*)(pcap_t*, int, pcap_handler, u_char*)> loopProc{ks::w32::kWpcap, "pcap_loop"};
ks::w32::Proc<void (*)(pcap_t*)> breakloopProc{ks::w32::kWpcap, "pcap_breakloop"};
ks::w32::Proc<char* (*)(pcap_t*)> geterrProc{ks::w32::kWpcap, "pcap_geterr"};
ks::w32::Proc<const char* (*)(int)> statustostrProc{ks::w32::kWpcap, "pcap_statustostr"};
ks::w32::Proc<void (*)(pcap_t*)> closeProc{ks::w32::kWpcap, "pcap_close"};

}  // namespace

extern "C" {
// The first pair of parentheses yields the bound function pointer, the second calls it; the other
// forwarders do the same. The library writes its error text to errbuf, which needs room for
// PCAP_ERRBUF_SIZE bytes.
pcap_t* pcap_create(const char* source, char* errbuf) { return createProc()(source, errbuf); }
// This and the next two setters take effect only between pcap_create and pcap_activate.
int pcap_set_snaplen(pcap_t* p, int snaplen) { return setSnaplenProc()(p, snaplen); }
int pcap_set_promisc(pcap_t* p, int promisc) { return setPromiscProc()(p, promisc); }
int pcap_set_timeout(pcap_t* p, int ms) { return setTimeoutProc()(p, ms); }
int pcap_activate(pcap_t* p) { return activateProc()(p); }
pcap_t* pcap_open_offline(const char* fname, char* errbuf) { return openOfflineProc()(fname, errbuf); }
int pcap_datalink(pcap_t* p) { return datalinkProc()(p); }
int pcap_compile(pcap_t* p, bpf_program* fp, const char* str, int optimize, bpf_u_int32 netmask) {
  return compileProc()(p, fp, str, optimize, netmask);
}
int pcap_setfilter(pcap_t* p, bpf_program* fp) { return setfilterProc()(p, fp); }
// Forwarded like pcap_compile, so the instructions are freed by the same library that allocated
// them.
void pcap_freecode(bpf_program* fp) { freecodeProc()(fp); }
int pcap_loop(pcap_t* p, int cnt, pcap_handler callback, u_char* user) { return loopProc()(p, cnt, callback, user); }
// May be the first use of its binding while pcap_loop is still running on another thread.
void pcap_breakloop(pcap_t* p) { breakloopProc()(p); }
// The text belongs to the handle, so it must be copied before pcap_close.
char* pcap_geterr(pcap_t* p) { return geterrProc()(p); }
const char* pcap_statustostr(int error) { return statustostrProc()(error); }
void pcap_close(pcap_t* p) { closeProc()(p); }
}
