/*
 * Resolves a slot under one mutex: the library comes from the cache or the loader, the procedure
 * from the finder, and the address is then published in the slot, so that later calls skip the
 * lock.
 */
#include "w32/binding.h"

#include "core/fmt.h"
#include "core/panic.h"

namespace ks::w32 {

void* Binder::Address(ProcSlot& slot) {
  if (void* a = slot.address.load(std::memory_order_acquire)) return a;
  std::lock_guard<std::mutex> lock(mu_);
  // Another thread may have resolved this slot while this one waited for the mutex.
  if (void* a = slot.address.load(std::memory_order_relaxed)) return a;
  Loaded lib = LoadLocked(slot.library);
  if (lib.address == nullptr) {
    core::ThrowPanic(core::Sprintf("Failed to load %s: %s", slot.library, lib.reason));
  }
  Loaded proc = find_(lib.address, slot.name);
  if (proc.address == nullptr) {
    core::ThrowPanic(core::Sprintf("Failed to find %s procedure in %s: %s", slot.name, slot.library, proc.reason));
  }
  // Release pairs with the acquire load above.
  slot.address.store(proc.address, std::memory_order_release);
  return proc.address;
}

Loaded Binder::Library(const std::string& library) {
  std::lock_guard<std::mutex> lock(mu_);
  return LoadLocked(library);
}

Loaded Binder::LoadLocked(const std::string& library) {
  if (auto it = libraries_.find(library); it != libraries_.end()) return {it->second, ""};
  Loaded lib = load_(library);
  if (lib.address != nullptr) libraries_.emplace(library, lib.address);
  return lib;
}

}  // namespace ks::w32
