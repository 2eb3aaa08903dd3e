// The process's own profilers: a sampling CPU profiler and a sampling heap profiler, each
// written out in the pprof profile format (profile.proto, gzip-compressed), with the functions
// already named and the mappings of the process recorded so that pprof can also symbolise the
// addresses itself.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace ks::prof {

// Starts sampling the process's CPU use at 100 Hz (Linux: SIGPROF on process CPU time; Windows: a
// sampler thread that walks each thread's stack, weighted by the CPU time the thread used); the
// profile is written to *out by StopCPUProfile. Fails when a CPU profile is already running.
core::Error StartCPUProfile(std::string* out);
// Stops the running CPU profile and writes it to its output; does nothing when none runs.
void StopCPUProfile();

// The heap sampling rate: on average one sample per this many bytes allocated through operator
// new (0: no sampling). 524288 unless changed. Process-wide; samples taken earlier keep the
// weight of the rate they were taken at.
int64_t HeapSampleRate();
void SetHeapSampleRate(int64_t bytes);
// Writes the heap profile of the samples taken so far (allocated and in-use objects and bytes,
// scaled back to estimates of the real totals) to *out, replacing its content.
void WriteHeapProfile(std::string* out);

}  // namespace ks::prof
