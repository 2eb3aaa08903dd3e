#include "proto/pcap/pcap.h"

#include <utility>

namespace ks::pcap {
namespace {
core::Error NotAvailable() { return core::Error::New("pcap: packet capture is not available in this build"); }
}  // namespace

core::Error Pcap::Open() { return NotAvailable(); }
core::Error Pcap::Activate() { return NotAvailable(); }
core::Error Pcap::OpenFile() { return NotAvailable(); }
core::Error Pcap::Loop(LoopCallback callback, bool) {
  loopCallback = std::move(callback);
  return NotAvailable();
}
void Pcap::BreakLoop() {}
core::Error Pcap::GetErr() { return {}; }
void Pcap::Close() {}

}  // namespace ks::pcap
