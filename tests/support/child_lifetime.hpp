// Children a test starts end with the test process. CTest kills only the test
// process when a test runs past its time-out; a child left running would hold
// its ports, files and processors into the tests after it.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace orvane::testing {

// In the child right after fork (before any exec, which keeps the setting);
// `parent` is the test's pid taken before the fork. The signal follows the
// thread that forked, so children are started from the test's own thread.
inline void end_with_parent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent ended before the setting took hold.
  if (::getppid() != parent) ::_exit(1);
}

}  // namespace orvane::testing
