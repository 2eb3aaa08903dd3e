// The capture handle and the two packet handlers that the capture library's loop calls for every
// captured frame. A handler counts the frame, decodes it (proto/pcap/pkt), counts a failed decode
// by its reason, hands a decoded packet to the handle's callback and stops the loop when the
// callback returns true.
//
// Threads: the handlers run on the thread that runs Loop, one frame at a time. pktCnt and pktErr
// change only by atomic additions and may be read from any thread while a capture runs.
// BreakLoop may be called from the callback or from another thread; Close must not run while
// Loop does.
//
// On Windows the capture library is Npcap's, loaded when a capture is opened: where it is not
// installed, Open and OpenFile fail with "pcap: packet capture is not available: ..." and the
// system's reason (proto/pcap/libpcap.h), and the handlers and the decoder work as everywhere.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "proto/pcap/libpcap.h"
#include "proto/pcap/pkt/packet.h"

namespace ks::pcap {

// Receives every decoded packet; returning true asks to stop the loop. The record and its payload
// view are valid only until the callback returns (the capture library reuses its buffer, and the
// allocation-free handler its record): a callback that keeps a packet copies the record and calls
// Save on the copy.
using LoopCallback = std::function<bool(pkt::TcpPacket&)>;

class Pcap {
 public:
  Pcap() = default;
  ~Pcap();
  Pcap(const Pcap&) = delete;
  Pcap& operator=(const Pcap&) = delete;

  std::string FileName;              // capture file for OpenFile
  std::string Device;                // capture device for Open ("" for every device)
  std::vector<std::string> Filters;  // capture filters: a frame is kept when it matches any of them
  LoopCallback loopCallback;         // set by Loop
  pcap_t* cptr = nullptr;            // the open capture
  std::mutex m;                      // keeps Close from freeing cptr under a BreakLoop
  pkt::TcpPacket Packet;             // the allocation-free handler's record, reused for every frame
  int32_t datalinkType = 0;          // the capture's link type, set by Activate and OpenFile
  int32_t Snaplen = 65535;           // bytes captured of each frame
  int32_t Promisc = 0;               // promiscuous mode when not 0
  int32_t Timeout = 1000;            // read time-out, milliseconds
  std::atomic<uint32_t> pktCnt{0};   // frames handed to a handler
  std::array<std::atomic<uint32_t>, pkt::kPktDecodeStatusCount> pktErr{};  // failed decodes by status

  // A live capture: Open creates the handle for Device with Snaplen, Promisc and Timeout; Activate
  // starts it, reads its link type and applies Filters. A failed Activate leaves the handle open
  // for GetErr; Close frees it.
  core::Error Open();
  core::Error Activate();
  // Opens the capture file FileName, reads its link type and applies Filters.
  core::Error OpenFile();
  // Sets the callback and runs the capture library's loop on the open handle with the
  // allocation-free handler (`allocless`) or the allocating one, until the capture ends, fails or
  // is broken off. An exception thrown by the callback stops the loop and is rethrown here.
  core::Error Loop(LoopCallback callback, bool allocless);
  // Asks the running loop to end after the frame being handled: pcap_breakloop on the live handle,
  // on the calling thread (nothing when no capture is open).
  void BreakLoop();
  // The capture library's last error text for this handle; absent when none.
  core::Error GetErr();
  // Frees the handle; idempotent.
  void Close();

 private:
  friend void goCallbackLoop(u_char*, const pcap_pkthdr*, const u_char*);
  friend void goCallbackLoopAllocless(u_char*, const pcap_pkthdr*, const u_char*);
  void Deliver(pkt::TcpPacket& packet);
  std::exception_ptr escaped_;  // thrown by the callback, rethrown by Loop
};

// The packet handlers, with the capture library's handler signature; `user` is the Pcap whose loop
// runs. goCallbackLoop decodes into a new record and counts every failure as "unknown";
// goCallbackLoopAllocless decodes into the Pcap's Packet and counts failures by their status.
void goCallbackLoop(u_char* user, const pcap_pkthdr* hdr, const u_char* data);
void goCallbackLoopAllocless(u_char* user, const pcap_pkthdr* hdr, const u_char* data);

// The handlers in the form that the capture library's loop takes.
pcap_handler getCallbackLoop();
pcap_handler getCallbackLoopAllocless();

}  // namespace ks::pcap
