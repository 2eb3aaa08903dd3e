// The capture library's interface as this package sees it: the packet header that comes with
// every captured frame, the handle type, the packet-handler signature of the library's loop and
// the library's entry points that the capture handle calls.
//
// On Linux these are libpcap's own declarations, so the packet header has the host's layout
// (struct timeval of two 64-bit fields, then caplen and len: 24 bytes), and the program links
// libpcap. The Windows build has no libpcap headers or import library: it declares the same names
// itself, in the layout the library has there (struct timeval of two 32-bit longs: 16 bytes), and
// its entry points forward to Npcap's wpcap.dll, bound at run time (pcap_windows.cpp), so the
// program runs where Npcap is not installed.
#pragma once

#include "core/error.h"

#if defined(_WIN32)
#include <winsock2.h>  // struct timeval, u_char

#include <cstdint>

typedef uint32_t bpf_u_int32;
struct pcap_pkthdr {
  struct timeval ts;
  bpf_u_int32 caplen;
  bpf_u_int32 len;
};
static_assert(sizeof(pcap_pkthdr) == 16, "the capture library's Windows packet header is 16 bytes");
typedef struct pcap pcap_t;
typedef void (*pcap_handler)(u_char*, const struct pcap_pkthdr*, const u_char*);
struct bpf_insn;
struct bpf_program {
  unsigned int bf_len;
  struct bpf_insn* bf_insns;
};

#define PCAP_ERRBUF_SIZE 256
#define PCAP_ERROR -1
#define PCAP_NETMASK_UNKNOWN 0xffffffff

extern "C" {
pcap_t* pcap_create(const char* source, char* errbuf);
int pcap_set_snaplen(pcap_t* p, int snaplen);
int pcap_set_promisc(pcap_t* p, int promisc);
int pcap_set_timeout(pcap_t* p, int ms);
int pcap_activate(pcap_t* p);
pcap_t* pcap_open_offline(const char* fname, char* errbuf);
int pcap_datalink(pcap_t* p);
int pcap_compile(pcap_t* p, struct bpf_program* fp, const char* str, int optimize, bpf_u_int32 netmask);
int pcap_setfilter(pcap_t* p, struct bpf_program* fp);
void pcap_freecode(struct bpf_program* fp);
int pcap_loop(pcap_t* p, int cnt, pcap_handler callback, u_char* user);
void pcap_breakloop(pcap_t* p);
char* pcap_geterr(pcap_t* p);
const char* pcap_statustostr(int error);
void pcap_close(pcap_t* p);
}
#else
#include <pcap/pcap.h>
#endif

namespace ks::pcap {

// Whether the capture library can be called: always where it is linked; on Windows the error
// "pcap: packet capture is not available: <library>: <the system's reason>" while Npcap's
// library cannot be loaded (asked again at every call, so an installation later is seen).
core::Error LibraryReady();

}  // namespace ks::pcap
