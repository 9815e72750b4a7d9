#pragma once
// The process's peak memory, for tests that a hostile input can't grow it: start a new peak,
// do the thing, and read how far above the start it went (Linux: VmHWM).

#include <malloc.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace peak_memory {

// The peak resident size in KiB since the last `reset`.
inline std::size_t kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

// The peak falls to the present use, so that what an earlier test took doesn't hide growth. Free
// memory goes back to the system first: reused, it would not count as growth. From now on large
// blocks are mapped by themselves (a fixed threshold, not one that rises as blocks are freed), so
// that one freed leaves at once and one that grows is not copied: the peak is what was held.
inline std::size_t reset() {
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return kib();
}

// MiB the peak grew to above `start` (an answer of `reset`).
inline double growth_mib(std::size_t start) { return static_cast<double>(kib() - start) / 1024.0; }

}  // namespace peak_memory
