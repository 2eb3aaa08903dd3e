// The capture library's interface as this package sees it: the packet header that comes with
// every captured frame, the handle type and the packet-handler signature of the library's loop.
//
// On Linux these are libpcap's own declarations, so the packet header has the host's layout
// (struct timeval of two 64-bit fields, then caplen and len: 24 bytes). The Windows build has no
// libpcap headers or import library; it declares the same names itself, in the layout the
// library has there (struct timeval of two 32-bit longs: 16 bytes), and leaves the capture handle
// out (see pcap.h).
#pragma once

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
#else
#include <pcap/pcap.h>
#endif
