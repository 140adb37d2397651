// Detaching from the invoker: two forks and a new session, as daemons have always done it.
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "service.h"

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
    (void)chdir("/");                             // holds no mount busy; "/" always exists
    (void)std::freopen("/dev/null", "r", stdin);  // nothing is read from the streams and
    (void)std::freopen("/dev/null", "w", stdout); // nothing written: they only must not be a
    (void)std::freopen("/dev/null", "w", stderr); // terminal that has gone away
    (void)signal(SIGCHLD, SIG_IGN); // the kernel reaps ended workers; the daemon never waits
}
