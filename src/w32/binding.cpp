#include "w32/binding.h"

#include "core/fmt.h"
#include "core/panic.h"

namespace ks::w32 {

void* Binder::Address(ProcSlot& slot) {
  if (void* a = slot.address.load(std::memory_order_acquire)) return a;
  std::lock_guard<std::mutex> lock(mu_);
  if (void* a = slot.address.load(std::memory_order_relaxed)) return a;
  auto it = libraries_.find(slot.library);
  if (it == libraries_.end()) {
    Loaded lib = load_(slot.library);
    if (lib.address == nullptr) {
      core::ThrowPanic(core::Sprintf("Failed to load %s: %s", slot.library, lib.reason));
    }
    it = libraries_.emplace(slot.library, lib.address).first;
  }
  Loaded proc = find_(it->second, slot.name);
  if (proc.address == nullptr) {
    core::ThrowPanic(core::Sprintf("Failed to find %s procedure in %s: %s", slot.name, slot.library, proc.reason));
  }
  slot.address.store(proc.address, std::memory_order_release);
  return proc.address;
}

}  // namespace ks::w32
