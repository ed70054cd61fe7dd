// The guard of a client's task process groups: a small process of the
// client's own that ends every task group still open when the client goes
// away without closing them (killed with SIGKILL, crashed), the part of the
// Windows job object's kill-on-close that a process group alone lacks.
//
// The guard is forked on first use and reads group ids from a socket whose
// other end only the client holds; when that end closes (the client's exit,
// however it happens), it kills each group it still knows and exits. It sits
// in a session of its own, so a Ctrl-C or hang-up meant for the client's
// terminal does not end it first. Terminate and the end of a task never go
// through it: the client kills its groups itself, and only tells the guard to
// forget them.
#pragma once

#include <sys/types.h>

namespace vantral::taskexec {

// A task group has started: the guard ends it if the client dies first.
// Without a guard (it could not be started) the group is simply not covered.
void guardGroup(pid_t group);
// A task group has been killed by the client: the guard forgets it (before
// its id can be reused).
void releaseGroup(pid_t group);

}  // namespace vantral::taskexec
