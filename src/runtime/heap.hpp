// The allocator's process-wide settings, and the moments it hands back what
// it holds but no longer uses; and, once start-up has settled, the pages of
// the executable that only start-up read.
#pragma once

#include <cstddef>

namespace orvane::runtime::heap {

// Allocations of this many bytes and more are mapped apart and unmapped when
// freed, here and in the agent processes: with glibc's sliding threshold, one
// large block freed after start-up (the Node archive here, the compiled code
// an agent read) raised it to as much as 32 MiB, and the heap kept what later
// large blocks had freed.
inline constexpr int kMmapThreshold = 256 * 1024;

// Before the first thread starts: one arena, and a fixed threshold above which
// an allocation is mapped on its own and unmapped when freed.
void configure();

// Once a burst of work has settled (start-up, a run): free pages inside the
// heap go back to the system, not only those at its top.
void give_back();

// The read-only pages of [start, start + length) that only this process maps
// go back to the system (pages shared with another process stay); those read
// again come back from the file. False where the system cannot do it.
bool page_out(const void* start, std::size_t length);

// page_out for every read-only segment of the executable: its pages were a
// third of an idle back end, most of them read by start-up alone.
void give_back_start_up_code();

}  // namespace orvane::runtime::heap
