// The CPU profiler: a sampler thread wakes 100 times a second and looks at every other thread of
// the process. A thread whose CPU time grew since the last look is suspended, its context read and
// its stack walked with the modules' unwind tables (RtlVirtualUnwind) into a fixed buffer, and it
// is resumed; the stack weighs the CPU time the thread used since the last look. While a thread
// is suspended the sampler neither allocates nor takes a lock (the thread may hold the heap's or
// the loader's): it finds the unwind entries itself, in the exception directories of the modules
// it listed beforehand, and checks every step of the walk against the thread's stack bounds. The
// threads and modules are listed again five times a second; a module unloaded while a profile
// runs must not be unwound through, so this profiler assumes the program unloads none.
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/modules_windows.h"
#include "core/panic.h"
#include "prof/pprof.h"
#include "prof/prof.h"

namespace ks::prof {

namespace {

constexpr int kHz = 100;
constexpr int kDepth = 64;
constexpr int kRelistEvery = 20;  // ticks

// One module's unwind table: its RUNTIME_FUNCTION entries, sorted by address.
struct UnwindTable {
  uintptr_t base = 0, size = 0;
  const RUNTIME_FUNCTION* entries = nullptr;
  size_t count = 0;
};

struct Tracked {
  HANDLE handle = nullptr;
  const NT_TIB* tib = nullptr;  // the thread's stack bounds
  uint64_t cpu = 0;             // its CPU time at the last look, 100 ns units
};

using NtQueryInformationThreadFn = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

struct ThreadBasicInformation {
  LONG exitStatus;
  PVOID tebBaseAddress;
  struct {
    HANDLE process, thread;
  } clientId;
  ULONG_PTR affinityMask;
  LONG priority, basePriority;
};

std::vector<UnwindTable> ListUnwindTables() {
  std::vector<UnwindTable> out;
  for (const core::LoadedModule& m : core::LoadedModules()) {
    const auto* base = reinterpret_cast<const unsigned char*>(m.base);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) continue;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
        nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXCEPTION) {
      continue;
    }
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION];
    if (dir.VirtualAddress == 0 || dir.Size < sizeof(RUNTIME_FUNCTION) || dir.VirtualAddress + dir.Size > m.size) continue;
    out.push_back({m.base, m.size, reinterpret_cast<const RUNTIME_FUNCTION*>(base + dir.VirtualAddress),
                   dir.Size / sizeof(RUNTIME_FUNCTION)});
  }
  return out;
}

// The unwind entry of pc, nullptr for a leaf function (one without an entry); *table is the
// module's, nullptr when pc is in no module listed. Neither allocates nor locks.
const RUNTIME_FUNCTION* LookUp(const std::vector<UnwindTable>& tables, uintptr_t pc, const UnwindTable** table) {
  *table = nullptr;
  for (const UnwindTable& t : tables) {
    if (pc < t.base || pc - t.base >= t.size) continue;
    *table = &t;
    const auto rva = static_cast<DWORD>(pc - t.base);
    size_t lo = 0, hi = t.count;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (t.entries[mid].EndAddress <= rva) {
        lo = mid + 1;
      } else if (t.entries[mid].BeginAddress > rva) {
        hi = mid;
      } else {
        return &t.entries[mid];
      }
    }
    return nullptr;
  }
  return nullptr;
}

// Walks the suspended thread's stack from its context; the number of addresses in pcs.
int Walk(const std::vector<UnwindTable>& tables, CONTEXT& ctx, const NT_TIB* tib, uintptr_t* pcs) {
  const auto low = reinterpret_cast<uintptr_t>(tib->StackLimit), high = reinterpret_cast<uintptr_t>(tib->StackBase);
  int depth = 0;
  pcs[depth++] = ctx.Rip;
  while (depth < kDepth) {
    // Every step reads the stack at the stack pointer and above it.
    if (ctx.Rsp < low || ctx.Rsp + 8 > high || (ctx.Rsp & 7) != 0) break;
    const UnwindTable* table = nullptr;
    const RUNTIME_FUNCTION* entry = LookUp(tables, ctx.Rip, &table);
    if (table == nullptr) break;
    if (entry == nullptr) {
      // A leaf function: the return address is at the stack pointer.
      ctx.Rip = *reinterpret_cast<const DWORD64*>(ctx.Rsp);
      ctx.Rsp += 8;
    } else {
      PVOID handlerData = nullptr;
      DWORD64 frame = 0;
      RtlVirtualUnwind(UNW_FLAG_NHANDLER, table->base, ctx.Rip, const_cast<RUNTIME_FUNCTION*>(entry), &ctx, &handlerData,
                       &frame, nullptr);
    }
    if (ctx.Rip == 0) break;
    pcs[depth++] = ctx.Rip;
  }
  return depth;
}

uint64_t CpuTime(HANDLE thread) {
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(thread, &created, &exited, &kernel, &user)) return 0;
  auto ticks = [](const FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; };
  return ticks(kernel) + ticks(user);
}

struct Run {
  std::string* out = nullptr;
  std::chrono::system_clock::time_point started;
  // Stack (leaf first, callers moved back into their call) -> (samples, CPU nanoseconds).
  std::map<std::vector<uintptr_t>, std::pair<int64_t, int64_t>> counts;
  std::map<DWORD, Tracked> threads;
  std::vector<UnwindTable> tables;
  std::thread sampler;
  std::atomic<bool> stop{false};
  DWORD samplerId = 0;
  NtQueryInformationThreadFn queryThread = nullptr;

  // Lists the process's threads (new ones weigh their CPU time from their start, unless `first`)
  // and modules again; forgets the threads that ended.
  void Relist(bool first) {
    tables = ListUnwindTables();
    for (auto it = threads.begin(); it != threads.end();) {
      DWORD code = 0;
      if (!GetExitCodeThread(it->second.handle, &code) || code != STILL_ACTIVE) {
        CloseHandle(it->second.handle);
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return;
    const DWORD pid = GetCurrentProcessId();
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
      if (te.th32OwnerProcessID != pid || te.th32ThreadID == samplerId || threads.count(te.th32ThreadID) != 0) continue;
      HANDLE h = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE, te.th32ThreadID);
      if (h == nullptr) continue;
      ThreadBasicInformation info{};
      if (queryThread == nullptr || queryThread(h, 0, &info, sizeof info, nullptr) != 0 || info.tebBaseAddress == nullptr) {
        CloseHandle(h);
        continue;
      }
      threads[te.th32ThreadID] = {h, static_cast<const NT_TIB*>(info.tebBaseAddress), first ? CpuTime(h) : 0};
    }
    CloseHandle(snap);
  }

  void Tick() {
    uintptr_t pcs[kDepth];
    for (auto& [id, t] : threads) {
      const uint64_t now = CpuTime(t.handle);
      if (now <= t.cpu) continue;  // no CPU used since the last look: not suspended at all
      if (SuspendThread(t.handle) == static_cast<DWORD>(-1)) continue;
      CONTEXT ctx{};
      ctx.ContextFlags = CONTEXT_FULL;
      int depth = 0;
      // A thread that ended meanwhile has no stack (nor thread block) left to read.
      DWORD code = 0;
      if (GetExitCodeThread(t.handle, &code) && code == STILL_ACTIVE && GetThreadContext(t.handle, &ctx)) {
        depth = Walk(tables, ctx, t.tib, pcs);
      }
      ResumeThread(t.handle);
      // The thread runs again: from here on allocating is safe.
      const uint64_t used = now - t.cpu;
      t.cpu = now;
      if (depth == 0) continue;
      std::vector<uintptr_t> stack(pcs, pcs + depth);
      for (int i = 1; i < depth; i++) stack[i] -= 1;  // return addresses: step back into the call
      auto& c = counts[std::move(stack)];
      c.first += 1;
      c.second += static_cast<int64_t>(used * 100);
    }
  }

  void Loop() {
    samplerId = GetCurrentThreadId();
    Relist(true);
    for (int tick = 1; !stop.load(); tick++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kHz));
      if (tick % kRelistEvery == 0) Relist(false);
      Tick();
    }
    Tick();
    for (auto& [id, t] : threads) CloseHandle(t.handle);
    threads.clear();
  }
};

std::mutex runMu;
Run* running = nullptr;

}  // namespace

core::Error StartCPUProfile(std::string* out) {
  std::lock_guard lock(runMu);
  if (running != nullptr) return core::Error::New("cpu profiling already in use");
  auto* run = new Run;
  run->out = out;
  run->started = std::chrono::system_clock::now();
  run->queryThread = reinterpret_cast<NtQueryInformationThreadFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
  auto [sampler, err] = core::TrySpawn([run] { run->Loop(); });
  if (err) {
    delete run;
    return err;
  }
  run->sampler = std::move(sampler);
  running = run;
  return {};
}

void StopCPUProfile() {
  std::lock_guard lock(runMu);
  if (running == nullptr) return;
  Run* run = running;
  running = nullptr;
  run->stop.store(true);
  run->sampler.join();

  std::vector<Sample> samples;
  samples.reserve(run->counts.size());
  for (const auto& [stack, v] : run->counts) samples.push_back({stack, {v.first, v.second}});
  *run->out = EncodeCPUProfile(run->started, kHz, samples);
  delete run;
}

}  // namespace ks::prof
