// Frames named by module and offset (the module's base is randomised) and by the function that
// holds them, from the module file's COFF symbol table where it has one.
#include <windows.h>

#include <map>
#include <string>

#include "core/fmt.h"
#include "core/modules_windows.h"
#include "core/panic.h"

namespace ks::core {

std::string CurrentStack() {
  void* frames[64];
  const USHORT n = CaptureStackBackTrace(1, 64, frames, nullptr);  // frame 0 is this function
  const std::vector<LoadedModule> modules = LoadedModules();
  std::map<std::string, std::vector<FunctionSymbol>> symbols;  // by module path, read once each
  std::string out;
  for (USHORT i = 0; i < n; ++i) {
    const auto pc = reinterpret_cast<uintptr_t>(frames[i]);
    const LoadedModule* m = ModuleOf(modules, pc);
    if (m == nullptr) {
      out += Sprintf("    0x%x\n", static_cast<uint64_t>(pc));
      continue;
    }
    out += Sprintf("    %s+0x%x", std::string(BaseName(m->path)), static_cast<uint64_t>(pc - m->base));
    auto it = symbols.find(m->path);
    if (it == symbols.end()) it = symbols.emplace(m->path, CoffFunctions(m->path)).first;
    // A return address: the call is the instruction before it.
    const uint64_t rva = pc - m->base - 1;
    if (const FunctionSymbol* f = FunctionAt(it->second, rva)) {
      out += Sprintf(" %s+0x%x", Demangle(f->name), rva + 1 - f->rva);
    }
    out += "\n";
  }
  return out;
}

}  // namespace ks::core
