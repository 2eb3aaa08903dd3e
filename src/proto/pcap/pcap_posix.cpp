#include "proto/pcap/libpcap.h"

namespace ks::pcap {

// libpcap is linked.
core::Error LibraryReady() { return {}; }

}  // namespace ks::pcap
