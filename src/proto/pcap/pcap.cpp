/*
 * Turns frames from the capture loop into callback calls. Both handlers are plain functions that
 * recover their Pcap from the opaque user pointer, so that object must outlive the loop. They end
 * in Deliver, which runs the callback and turns its answer, or its exception, into a request to
 * stop.
 */
#include "proto/pcap/pcap.h"

namespace ks::pcap {

Pcap::~Pcap() { Close(); }

void Pcap::Deliver(pkt::TcpPacket& packet) {
  bool stop;
  try {
    stop = loopCallback(packet);
  } catch (...) {
    // An exception must not unwind through the capture library's frames: keep it for Loop.
    if (!escaped_) escaped_ = std::current_exception();
    // Counts as a request to stop, so that Loop gets to rethrow; a later exception does not
    // replace the first.
    stop = true;
  }
  if (stop) BreakLoop();
}

void goCallbackLoop(u_char* user, const pcap_pkthdr* hdr, const u_char* data) {
  auto* p = reinterpret_cast<Pcap*>(user);
  p->pktCnt.fetch_add(1, std::memory_order_relaxed);
  auto packet = pkt::NewPacket2(hdr, data, p->datalinkType);
  if (!packet) {
    p->pktErr[pkt::kUnknown].fetch_add(1, std::memory_order_relaxed);
    return;
  }
  p->Deliver(*packet);
}

void goCallbackLoopAllocless(u_char* user, const pcap_pkthdr* hdr, const u_char* data) {
  auto* p = reinterpret_cast<Pcap*>(user);
  p->pktCnt.fetch_add(1, std::memory_order_relaxed);
  const pkt::PktDecodeStatus status = pkt::NewPacketAllocless(hdr, data, p->datalinkType, &p->Packet);
  if (status != pkt::kOk) {
    p->pktErr[status].fetch_add(1, std::memory_order_relaxed);
    return;
  }
  p->Deliver(p->Packet);
}

pcap_handler getCallbackLoop() { return &goCallbackLoop; }
pcap_handler getCallbackLoopAllocless() { return &goCallbackLoopAllocless; }

}  // namespace ks::pcap
