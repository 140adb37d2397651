// Detaching from the invoker: two forks and a new session, as daemons have always done it.
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "service.h"

namespace {

// For results the daemon cannot act on: once detached it has no one to tell. The C library marks
// these calls warn_unused_result, which a cast to void does not quiet.
template <typename result> void ignore_result(result /*unused*/)
{
}

} // namespace

void detach()
{
    // Whatever the fork returned, the invoker is done: it exits 0 at once. A failed fork leaves
    // no daemon, and the missing listener is the only sign of it.
    if (fork() != 0) {
        _exit(0);
    }
    (void)setsid(); // fails only for a group leader, which a fresh child never is
    // The session leader below goes away, and with it any terminal hang-up that could reach us.
    (void)signal(SIGHUP, SIG_IGN);
    // The daemon must not lead its session, so that opening a terminal can never make it ours.
    if (fork() != 0) {
        _exit(0);
    }
    ignore_result(chdir("/")); // holds no mount busy; "/" always exists
    // Nothing is read from the standard streams or written to them: they only must not stay
    // on a terminal that has gone away.
    ignore_result(std::freopen("/dev/null", "r", stdin));
    ignore_result(std::freopen("/dev/null", "w", stdout));
    ignore_result(std::freopen("/dev/null", "w", stderr));
    (void)signal(SIGCHLD, SIG_IGN); // the kernel reaps ended workers; the daemon never waits
}
