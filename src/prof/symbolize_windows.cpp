// Symbols from the modules loaded in the process, as the loader lists them: the function symbols
// of each module file's COFF symbol table (the program's own; the system's libraries have none,
// and their addresses stay as numbers that pprof can place by the mappings).
#include <map>

#include "core/fmt.h"
#include "core/modules_windows.h"
#include "prof/pprof.h"

namespace ks::prof {

struct Symbolizer::Impl {
  std::vector<core::LoadedModule> modules;
  std::vector<Mapping> mappings;
  std::map<std::string, std::vector<core::FunctionSymbol>> symbols;  // by module path, read on first use
};

Symbolizer::Symbolizer() : impl_(new Impl) {
  impl_->modules = core::LoadedModules();
  for (const core::LoadedModule& m : impl_->modules) impl_->mappings.push_back({m.base, m.base + m.size, 0, m.path});
}

Symbolizer::~Symbolizer() { delete impl_; }

const std::vector<Mapping>& Symbolizer::Mappings() const { return impl_->mappings; }

uint64_t Symbolizer::MappingOf(uintptr_t pc) const {
  const core::LoadedModule* m = core::ModuleOf(impl_->modules, pc);
  return m == nullptr ? 0 : static_cast<uint64_t>(m - impl_->modules.data()) + 1;
}

std::string Symbolizer::Name(uintptr_t pc) const {
  if (const core::LoadedModule* m = core::ModuleOf(impl_->modules, pc)) {
    auto it = impl_->symbols.find(m->path);
    if (it == impl_->symbols.end()) it = impl_->symbols.emplace(m->path, core::CoffFunctions(m->path)).first;
    if (const core::FunctionSymbol* f = core::FunctionAt(it->second, pc - m->base)) return core::Demangle(f->name);
  }
  return core::Sprintf("0x%x", static_cast<uint64_t>(pc));
}

}  // namespace ks::prof
