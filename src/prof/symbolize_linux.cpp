// Symbols from the ELF files mapped into the process, as /proc/self/maps lists them: the full
// symbol table where the file has one, else its dynamic symbols.
#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <string_view>

#include "core/fmt.h"
#include "prof/pages.h"
#include "prof/pprof.h"

namespace ks::prof {

namespace {

struct Symbol {
  uint64_t value, size;
  std::string_view name;  // in the file's mapped string table
};

// The symbol tables' memory, from the system's pages and given back whole when a profile is
// written: from the heap, tables of some 100-200 KiB were left there as free blocks the next
// profile might not fit.
template <class T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) {}
  T* allocate(size_t n) {
    void* p = MapPages(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) { UnmapPages(p, n * sizeof(T)); }
  friend bool operator==(const PageAllocator&, const PageAllocator&) { return true; }
};

// A file's function symbols and load segments. Its names stay in the file's pages, mapped for as
// long as the File lives: a profile names a few hundred functions of tens of thousands, and
// copying every name to the heap held some 2 MiB there after each profile was written.
struct Unmap {
  size_t size = 0;
  void operator()(void* p) const { ::munmap(p, size); }
};

struct File {
  std::vector<Symbol, PageAllocator<Symbol>> symbols;  // by value
  std::vector<Elf64_Phdr> loads;
  std::unique_ptr<void, Unmap> map;  // the file, while symbols name text in it
};

File ReadElf(const std::string& path) {
  File out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
    ::close(fd);
    return out;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return out;
  const auto* base = static_cast<const unsigned char*>(p);
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
  auto inside = [&](uint64_t off, uint64_t len) { return off <= size && len <= size - off; };
  if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
      !inside(eh->e_shoff, uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr)) ||
      !inside(eh->e_phoff, uint64_t{eh->e_phnum} * sizeof(Elf64_Phdr))) {
    ::munmap(p, size);
    return out;
  }
  const auto* ph = reinterpret_cast<const Elf64_Phdr*>(base + eh->e_phoff);
  for (int i = 0; i < eh->e_phnum; i++) {
    if (ph[i].p_type == PT_LOAD) out.loads.push_back(ph[i]);
  }
  const auto* sh = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
  for (uint32_t want : {uint32_t{SHT_SYMTAB}, uint32_t{SHT_DYNSYM}}) {
    for (int i = 0; i < eh->e_shnum && out.symbols.empty(); i++) {
      if (sh[i].sh_type != want || sh[i].sh_link >= eh->e_shnum) continue;
      const Elf64_Shdr& strs = sh[sh[i].sh_link];
      if (!inside(sh[i].sh_offset, sh[i].sh_size) || !inside(strs.sh_offset, strs.sh_size)) continue;
      const auto* sym = reinterpret_cast<const Elf64_Sym*>(base + sh[i].sh_offset);
      const size_t n = sh[i].sh_size / sizeof(Elf64_Sym);
      const char* names = reinterpret_cast<const char*>(base + strs.sh_offset);
      auto function = [&](const Elf64_Sym& e) {
        return ELF64_ST_TYPE(e.st_info) == STT_FUNC && e.st_value != 0 && e.st_name < strs.sh_size;
      };
      // Sized once: a table grown by doubling left its smaller copies in the heap.
      out.symbols.reserve(std::count_if(sym, sym + n, function));
      for (size_t k = 0; k < n; k++) {
        if (!function(sym[k])) continue;
        const char* name = names + sym[k].st_name;
        out.symbols.push_back({sym[k].st_value, sym[k].st_size, {name, strnlen(name, strs.sh_size - sym[k].st_name)}});
      }
    }
    if (!out.symbols.empty()) break;
  }
  if (out.symbols.empty()) {
    ::munmap(p, size);
  } else {
    out.map = std::unique_ptr<void, Unmap>(p, Unmap{size});
  }
  std::sort(out.symbols.begin(), out.symbols.end(), [](const Symbol& a, const Symbol& b) { return a.value < b.value; });
  return out;
}

std::string Demangle(std::string_view mangled) {
  const std::string name(mangled);
  int status = 0;
  char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) return name;
  std::string out(d);
  std::free(d);
  return out;
}

}  // namespace

struct Symbolizer::Impl {
  std::vector<Mapping> mappings;
  std::vector<uint64_t> bias;    // per mapping: address minus file virtual address
  std::vector<const File*> files;  // per mapping
  std::map<std::string, File> byPath;
};

Symbolizer::Symbolizer() : impl_(new Impl) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, path;
    in >> range >> perms >> offset >> dev >> inode >> path;
    if (perms.size() < 3 || perms[2] != 'x' || path.empty() || path[0] != '/') continue;
    Mapping m;
    std::sscanf(range.c_str(), "%lx-%lx", &m.start, &m.limit);
    m.offset = std::strtoull(offset.c_str(), nullptr, 16);
    m.file = path;
    auto it = impl_->byPath.find(path);
    if (it == impl_->byPath.end()) it = impl_->byPath.emplace(path, ReadElf(path)).first;
    // The load segment that this mapping holds gives the file's virtual address at its start.
    uint64_t bias = m.start - m.offset;
    for (const Elf64_Phdr& ph : it->second.loads) {
      const uint64_t page = ~uint64_t{0xfff};
      if ((ph.p_offset & page) == m.offset) bias = m.start - (ph.p_vaddr & page);
    }
    impl_->mappings.push_back(m);
    impl_->bias.push_back(bias);
    impl_->files.push_back(&it->second);
  }
}

Symbolizer::~Symbolizer() { delete impl_; }

const std::vector<Mapping>& Symbolizer::Mappings() const { return impl_->mappings; }

uint64_t Symbolizer::MappingOf(uintptr_t pc) const {
  for (size_t i = 0; i < impl_->mappings.size(); i++) {
    if (pc >= impl_->mappings[i].start && pc < impl_->mappings[i].limit) return i + 1;
  }
  return 0;
}

std::string Symbolizer::Name(uintptr_t pc) const {
  const uint64_t m = MappingOf(pc);
  if (m != 0) {
    const auto& syms = impl_->files[m - 1]->symbols;
    const uint64_t addr = pc - impl_->bias[m - 1];
    auto it = std::upper_bound(syms.begin(), syms.end(), addr, [](uint64_t a, const Symbol& s) { return a < s.value; });
    if (it != syms.begin()) {
      --it;
      if (addr < it->value + std::max<uint64_t>(it->size, 1)) return Demangle(it->name);
    }
  }
  return core::Sprintf("0x%x", static_cast<uint64_t>(pc));
}

}  // namespace ks::prof
