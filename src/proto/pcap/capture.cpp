// The capture handle over the capture library (proto/pcap/libpcap.h).
#include "proto/pcap/pcap.h"

#include <utility>

#include "core/fmt.h"

namespace ks::pcap {
namespace {

// Compiles Filters into one expression that keeps a frame matching any of them and installs it.
core::Error ApplyFilters(pcap_t* h, const std::vector<std::string>& filters) {
  // Without filters nothing is installed and every frame is kept.
  if (filters.empty()) return {};
  std::string expr;
  for (const auto& f : filters) {
    if (!expr.empty()) expr += " or ";
    // The parentheses keep each filter whole: "tcp" and "udp and port 53" become "(tcp) or (udp
    // and port 53)".
    expr += "(" + f + ")";
  }
  bpf_program prog{};
  if (pcap_compile(h, &prog, expr.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    return core::Errorf("pcap: filter %q: %s", expr, pcap_geterr(h));
  }
  const int rc = pcap_setfilter(h, &prog);
  // The handle keeps its own copy of the program, so this one is freed whether or not installing
  // it worked.
  pcap_freecode(&prog);
  if (rc != 0) return core::Errorf("pcap: filter %q: %s", expr, pcap_geterr(h));
  return {};
}

}  // namespace

core::Error Pcap::Open() {
  // Close takes m itself, so it must run before the lock below.
  Close();
  if (auto err = LibraryReady()) return err;
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  pcap_t* h = pcap_create(Device.empty() ? nullptr : Device.c_str(), errbuf);
  if (h == nullptr) return core::Errorf("pcap: open device %q: %s", Device, errbuf);
  // These settings only take effect when made before activation, which is why Open and Activate
  // are separate steps.
  pcap_set_snaplen(h, Snaplen);
  pcap_set_promisc(h, Promisc);
  pcap_set_timeout(h, Timeout);
  std::lock_guard<std::mutex> lock(m);
  cptr = h;
  return {};
}

core::Error Pcap::Activate() {
  if (cptr == nullptr) return core::Error::New("pcap: capture is not open");
  const int rc = pcap_activate(cptr);
  // Positive codes are warnings, and the capture goes on.
  if (rc < 0) {
    const std::string text = pcap_geterr(cptr);
    return core::Errorf("pcap: activate %q: %s", Device, text.empty() ? pcap_statustostr(rc) : text);
  }
  datalinkType = pcap_datalink(cptr);
  // Compiling a filter needs the link type, which is known only once the handle is active.
  return ApplyFilters(cptr, Filters);
}

// A file handle is ready at once, so no Activate call is needed before Loop.
core::Error Pcap::OpenFile() {
  Close();
  if (auto err = LibraryReady()) return err;
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  pcap_t* h = pcap_open_offline(FileName.c_str(), errbuf);
  if (h == nullptr) return core::Errorf("pcap: open file %q: %s", FileName, errbuf);
  {
    std::lock_guard<std::mutex> lock(m);
    cptr = h;
  }
  datalinkType = pcap_datalink(h);
  return ApplyFilters(h, Filters);
}

core::Error Pcap::Loop(LoopCallback callback, bool allocless) {
  if (cptr == nullptr) return core::Error::New("pcap: capture is not open");
  loopCallback = std::move(callback);
  // The count -1 means no packet limit: the loop runs until the file ends, an error occurs or
  // BreakLoop is called.
  const int rc = pcap_loop(cptr, -1, allocless ? getCallbackLoopAllocless() : getCallbackLoop(),
                           reinterpret_cast<u_char*>(this));
  // The exchange clears the stored exception, so a later Loop does not throw it again.
  if (escaped_) std::rethrow_exception(std::exchange(escaped_, nullptr));
  // Ending through BreakLoop gives a different code and counts as success.
  if (rc == PCAP_ERROR) return core::Errorf("pcap: loop: %s", pcap_geterr(cptr));
  return {};
}

void Pcap::BreakLoop() {
  // Loop does not hold m while it runs, so this can stop it from another thread; the lock keeps
  // Close from freeing the handle between the test and the call.
  std::lock_guard<std::mutex> lock(m);
  if (cptr != nullptr) pcap_breakloop(cptr);
}

core::Error Pcap::GetErr() {
  std::lock_guard<std::mutex> lock(m);
  if (cptr == nullptr) return {};
  const char* text = pcap_geterr(cptr);
  if (text == nullptr || *text == '\0') return {};
  return core::Error::New(text);
}

void Pcap::Close() {
  std::lock_guard<std::mutex> lock(m);
  if (cptr != nullptr) pcap_close(cptr);
  // Clearing the pointer makes a second Close harmless and lets the other methods see that no
  // capture is open.
  cptr = nullptr;
}

}  // namespace ks::pcap
