// The binding table: system procedures named by library and exported name, loaded and looked up
// at their first call and called directly afterwards.
//
// A procedure that is never called is never looked up, so the program runs on systems that lack
// procedures it does not call. A library that cannot be loaded, or a procedure that cannot be
// found, makes that first call panic with the name and the system's reason. A caller that can do
// without a library (one that comes with another product) asks Binder::Library first.
//
// A library is named by its file name in the system directory, or by a path below that
// directory ("Npcap\\wpcap.dll"), whose own folder is then searched for its dependencies.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace ks::w32 {

inline constexpr const char* kKernel32 = "kernel32.dll";
inline constexpr const char* kNtdll = "ntdll.dll";
inline constexpr const char* kPsapi = "psapi.dll";
inline constexpr const char* kAdvapi32 = "advapi32.dll";
inline constexpr const char* kIphlpapi = "Iphlpapi.dll";
inline constexpr const char* kCrypt32 = "crypt32.dll";
// The capture library that Npcap installs, with its packet driver's library beside it.
inline constexpr const char* kWpcap = "Npcap\\wpcap.dll";

// One entry of the table. Constant-initialised, so entries are usable from any initialiser.
struct ProcSlot {
  const char* library;
  const char* name;
  std::atomic<void*> address{nullptr};
};

// What a loader answers: the address, or nullptr with the system's reason.
struct Loaded {
  void* address = nullptr;
  std::string reason;
};

// Resolves slots through a loader; the slow path (first call of a procedure) is serialised, so
// concurrent first calls load each library and resolve each procedure once.
class Binder {
 public:
  using LoadLibraryFn = std::function<Loaded(const std::string& library)>;
  using FindProcFn = std::function<Loaded(void* library, const std::string& proc)>;

  Binder(LoadLibraryFn load, FindProcFn find) : load_(std::move(load)), find_(std::move(find)) {}

  // The slot's address, resolving it on first use; panics when it cannot be resolved.
  void* Address(ProcSlot& slot);
  // The library, loaded on first use; nullptr with the system's reason when it cannot be loaded
  // (not remembered: a later call tries again).
  Loaded Library(const std::string& library);

 private:
  LoadLibraryFn load_;
  FindProcFn find_;
  Loaded LoadLocked(const std::string& library);
  std::mutex mu_;
  std::map<std::string, void*> libraries_;
};

// The system's text for an error code, without its line end (Windows only).
std::string SystemErrorText(uint32_t code);

// The process's binder over the system loader (Windows only).
Binder& SystemBinder();

// A typed entry: Proc<int32_t (*)(uintptr_t)> p{kKernel32, "CloseHandle"}; p()(h).
template <class F>
class Proc {
 public:
  constexpr Proc(const char* library, const char* name) : slot_{library, name} {}
  F operator()() { return reinterpret_cast<F>(SystemBinder().Address(slot_)); }

 private:
  ProcSlot slot_;
};

}  // namespace ks::w32
