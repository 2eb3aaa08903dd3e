// The modules loaded in this process and the function symbols of their files, for stack traces
// and profiles (Windows only; a module's base is randomised, so an address alone names nothing).
// The symbols are those of the COFF symbol table that the linker leaves in the program's own
// file; the system's libraries carry none, and their frames are named by module and offset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ks::core {

struct LoadedModule {
  uintptr_t base = 0;
  uintptr_t size = 0;
  std::string path;  // UTF-8
};

// The process's modules as the loader lists them, the program first; empty when it cannot say.
std::vector<LoadedModule> LoadedModules();

// The module of `modules` that holds the address, nullptr when none does.
const LoadedModule* ModuleOf(const std::vector<LoadedModule>& modules, uintptr_t address);

// The file name of a path (after its last '\' or '/').
std::string_view BaseName(std::string_view path);

struct FunctionSymbol {
  uint64_t rva = 0;    // relative to the image's base
  uint64_t limit = 0;  // where the next function or the end of its code section begins
  std::string name;    // as the linker wrote it (mangled)
};

// The function symbols of the image file's COFF symbol table, sorted by address; empty when the
// file cannot be read or has none. Reads the headers and the symbol table only.
std::vector<FunctionSymbol> CoffFunctions(const std::string& path);

// The symbol of the function that holds rva, nullptr when none does.
const FunctionSymbol* FunctionAt(const std::vector<FunctionSymbol>& symbols, uint64_t rva);

// The readable form of a mangled C++ name; the name itself when it is not one.
std::string Demangle(const std::string& name);

}  // namespace ks::core
