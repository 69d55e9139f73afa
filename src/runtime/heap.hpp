// The allocator's process-wide settings, and the moments it hands back what
// it holds but no longer uses.
#pragma once

namespace orvane::runtime::heap {

// Before the first thread starts: one arena, and a fixed threshold above which
// an allocation is mapped on its own and unmapped when freed.
void configure();

// Once a burst of work has settled (start-up, a run): free pages inside the
// heap go back to the system, not only those at its top.
void give_back();

}  // namespace orvane::runtime::heap
