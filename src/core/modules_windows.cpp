/*
 * Lists the modules loaded in this process and reads function names from the COFF symbol table of
 * a PE file, which together let an address be turned into a name. ModuleOf finds the module
 * holding an address, and the address minus that module's base is the kind of offset FunctionAt
 * looks up. FunctionAt relies on the sort order and the limits that CoffFunctions sets. Failures
 * show as empty or shorter results, not as errors.
 */
#include "core/modules_windows.h"

#include <windows.h>
#include <psapi.h>
#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace ks::core {

namespace {

std::string Utf8(const wchar_t* text, int n) {
  if (n <= 0) return "";
  // The first call only measures, the second fills. With an explicit length no terminator is
  // counted or written.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, n, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size : 0, '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, n, out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring Wide(const std::string& text) {
  const int n = static_cast<int>(text.size());
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), n, nullptr, 0);
  std::wstring out(size > 0 ? size : 0, L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), n, out.data(), size);
  return out;
}

// Exactly size bytes of the file from offset, or false.
bool ReadAt(HANDLE file, uint64_t offset, size_t size, std::string& out) {
  out.resize(size);
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) return false;
  size_t done = 0;
  while (done < size) {
    // ReadFile takes a 32-bit count and may return less than asked, so the loop reads pieces of at
    // most 16 MiB until size is reached.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(size - done, 1 << 24));
    DWORD got = 0;
    // A successful read of zero bytes is the end of the file; without this test a short file would
    // loop forever.
    if (!ReadFile(file, out.data() + done, want, &got, nullptr) || got == 0) return false;
    done += got;
  }
  return true;
}

// Reads a field in the machine's byte order, or zero when it would pass the end of the buffer.
// memcpy is needed because the 18-byte symbol records leave fields unaligned.
template <class T>
T At(const std::string& b, size_t off) {
  T v{};
  if (off + sizeof(T) <= b.size()) std::memcpy(&v, b.data() + off, sizeof(T));
  return v;
}

constexpr size_t kSymbolSize = 18;
constexpr uint64_t kMaxSymbolBytes = uint64_t{256} << 20;  // a larger table is not read

struct Section {
  uint32_t address, size;
  bool code;
};

}  // namespace

std::vector<LoadedModule> LoadedModules() {
  std::vector<LoadedModule> out;
  HANDLE self = GetCurrentProcess();
  std::vector<HMODULE> mods(256);
  DWORD needed = 0;
  for (;;) {
    const DWORD bytes = static_cast<DWORD>(mods.size() * sizeof(HMODULE));
    if (!EnumProcessModules(self, mods.data(), bytes, &needed)) return out;
    if (needed <= bytes) break;
    // The list did not fit, so grow and ask again; the 16 spare slots allow for modules loaded in
    // between. With 8-byte handles, needed = 2400 gives 316 slots.
    mods.resize(needed / sizeof(HMODULE) + 16);
  }
  mods.resize(needed / sizeof(HMODULE));
  for (HMODULE m : mods) {
    MODULEINFO info{};
    // A module whose details can't be had is left out and the rest are still listed.
    if (!GetModuleInformation(self, m, &info, sizeof info)) continue;
    wchar_t path[MAX_PATH * 2];
    const DWORD n = GetModuleFileNameW(m, path, MAX_PATH * 2);
    out.push_back({reinterpret_cast<uintptr_t>(info.lpBaseOfDll), info.SizeOfImage, Utf8(path, static_cast<int>(n))});
  }
  return out;
}

const LoadedModule* ModuleOf(const std::vector<LoadedModule>& modules, uintptr_t address) {
  for (const LoadedModule& m : modules) {
    // The first test keeps the subtraction from wrapping, and subtracting avoids an overflow of
    // base + size. The result points into modules and lives no longer than it.
    if (address >= m.base && address - m.base < m.size) return &m;
  }
  return nullptr;
}

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Walks the headers to the section and symbol tables, keeps named symbols in code sections, then
// sorts them by address and gives each an end. A file without a usable symbol table yields an
// empty list.
std::vector<FunctionSymbol> CoffFunctions(const std::string& path) {
  std::vector<FunctionSymbol> out;
  HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return out;
  std::unique_ptr<void, decltype(&CloseHandle)> closer(file, &CloseHandle);
  std::string head;
  if (!ReadAt(file, 0, 0x40, head) || head.compare(0, 2, "MZ") != 0) return out;
  const uint32_t pe = At<uint32_t>(head, 0x3c);
  std::string coff;
  if (!ReadAt(file, pe, 24, coff) || coff.compare(0, 4, std::string("PE\0\0", 4)) != 0) return out;
  const uint16_t sections = At<uint16_t>(coff, 6);
  const uint32_t symbolTable = At<uint32_t>(coff, 12);
  const uint32_t symbols = At<uint32_t>(coff, 16);
  const uint16_t optional = At<uint16_t>(coff, 20);
  // A stripped file has no table. The size cap admits at most 14,913,080 symbols.
  if (symbolTable == 0 || symbols == 0 || uint64_t{symbols} * kSymbolSize > kMaxSymbolBytes) return out;
  std::string table;
  // The section table follows the 24 bytes of signature and file header and the optional header,
  // whose size varies; each entry takes 40 bytes.
  if (!ReadAt(file, uint64_t{pe} + 24 + optional, size_t{sections} * 40, table)) return out;
  std::vector<Section> secs;
  for (size_t i = 0; i < sections; i++) {
    const uint32_t characteristics = At<uint32_t>(table, i * 40 + 36);
    secs.push_back({At<uint32_t>(table, i * 40 + 12), std::max(At<uint32_t>(table, i * 40 + 8), At<uint32_t>(table, i * 40 + 16)),
                    (characteristics & (IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE)) != 0});
  }
  std::string syms, strsize, strs;
  const uint64_t strAt = uint64_t{symbolTable} + uint64_t{symbols} * kSymbolSize;
  if (!ReadAt(file, symbolTable, size_t{symbols} * kSymbolSize, syms)) return out;
  if (ReadAt(file, strAt, 4, strsize)) {
    const uint32_t n = At<uint32_t>(strsize, 0);
    // The length counts its own four bytes, so 4 means no strings. If the read fails, symbols with
    // short names are still kept.
    if (n > 4 && n <= kMaxSymbolBytes && !ReadAt(file, strAt, n, strs)) strs.clear();
  }
  for (uint64_t i = 0; i < symbols; i++) {
    const size_t at = static_cast<size_t>(i * kSymbolSize);
    const int16_t section = At<int16_t>(syms, at + 12);
    const uint8_t storage = At<uint8_t>(syms, at + 16);
    const uint8_t aux = At<uint8_t>(syms, at + 17);
    // Auxiliary records fill whole slots and must not be read as symbols: at index 10 with aux 2,
    // the next symbol is 13.
    i += aux;
    // Section numbers start at 1; zero and negative values mark undefined, absolute and debug
    // symbols.
    if (section <= 0 || section > sections || !secs[section - 1].code) continue;
    if (storage != IMAGE_SYM_CLASS_EXTERNAL && storage != IMAGE_SYM_CLASS_STATIC) continue;
    std::string name;
    // Four zero bytes mean a long name kept in the string table. Its offset counts from the length
    // field, so values below 4 can't be names.
    if (At<uint32_t>(syms, at) == 0) {
      const uint32_t off = At<uint32_t>(syms, at + 4);
      if (off < 4 || off >= strs.size()) continue;
      name.assign(strs.c_str() + off, strnlen(strs.c_str() + off, strs.size() - off));
    } else {
      // A name of exactly eight bytes has no terminator.
      name.assign(syms.data() + at, strnlen(syms.data() + at, 8));
    }
    if (name.empty() || name[0] == '.') continue;  // section names and local labels
    const Section& s = secs[section - 1];
    const uint32_t value = At<uint32_t>(syms, at + 8);
    // The limit starts as the section's end and is tightened after sorting.
    out.push_back({uint64_t{s.address} + value, uint64_t{s.address} + s.size, std::move(name)});
  }
  std::stable_sort(out.begin(), out.end(), [](const FunctionSymbol& a, const FunctionSymbol& b) { return a.rva < b.rva; });
  // A function ends where the next one at a higher address begins (names at one address are
  // aliases of one function).
  uint64_t next = UINT64_MAX;
  // Going backwards, rvas 0x1000, 0x1000, 0x1040 give both aliases the limit 0x1040, since next
  // changes only where the address does.
  for (size_t i = out.size(); i-- > 0;) {
    if (i + 1 < out.size() && out[i + 1].rva > out[i].rva) next = out[i + 1].rva;
    out[i].limit = std::min(out[i].limit, next);
  }
  return out;
}

const FunctionSymbol* FunctionAt(const std::vector<FunctionSymbol>& symbols, uint64_t rva) {
  // Finds the first symbol past rva, so the one before it is the candidate; symbols must be sorted
  // by rva.
  auto it = std::upper_bound(symbols.begin(), symbols.end(), rva,
                             [](uint64_t a, const FunctionSymbol& s) { return a < s.rva; });
  if (it == symbols.begin()) return nullptr;
  --it;
  // Several names at one address (aliases): the first of them, whose limit is the next function.
  while (it != symbols.begin() && (it - 1)->rva == it->rva) --it;
  return rva < it->limit ? &*it : nullptr;
}

std::string Demangle(const std::string& name) {
  int status = 0;
  // The demangler allocates with malloc, hence free. A name that is not mangled fails here and is
  // returned unchanged.
  std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && d ? std::string(d.get()) : name;
}

}  // namespace ks::core
