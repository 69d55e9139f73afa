#include "runtime/heap.hpp"

#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace orvane::runtime::heap {

void configure() {
  // One arena: with one per I/O thread, memory freed after a large answer
  // stays with the thread that had it. MALLOC_ARENA_MAX still rules.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 1);
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

void give_back() { malloc_trim(0); }

bool page_out(const void* start, std::size_t length) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto from = reinterpret_cast<std::uintptr_t>(start) & ~(page - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(start) + length + page - 1) & ~(page - 1);
  return to > from && madvise(reinterpret_cast<void*>(from), to - from, MADV_PAGEOUT) == 0;
}

void give_back_start_up_code() {
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void*) {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
          page_out(reinterpret_cast<const void*>(info->dlpi_addr + segment.p_vaddr), segment.p_memsz);
        }
        return 1;  // The executable comes first; the libraries are others' too.
      },
      nullptr);
}

}  // namespace orvane::runtime::heap
