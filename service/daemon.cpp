// Detaching from the invoker: two forks and a new session, as daemons have always done it.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include "service.h"

namespace {

// For results the daemon cannot act on: once detached it has no one to tell. The C library marks
// these calls warn_unused_result, which a cast to void does not quiet.
template <typename result> void ignore_result(result /*unused*/)
{
}

// What freopen("/dev/null", mode, stream) does to the stream's descriptor, without stdio, which
// the daemon otherwise never uses: open, move onto the descriptor, close the spare; when the
// open fails, the descriptor is closed all the same.
void reopen_null(int target_fd, int flags)
{
    const int null_fd = open("/dev/null", flags, 0666);
    if (null_fd < 0) {
        (void)close(target_fd); // a stream on a vanished terminal is worse than none
        return;
    }
    if (null_fd != target_fd) {
        (void)dup2(null_fd, target_fd); // both descriptors are open: cannot fail
        (void)close(null_fd);
    }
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
    reopen_null(STDIN_FILENO, O_RDONLY);
    reopen_null(STDOUT_FILENO, O_WRONLY | O_CREAT | O_TRUNC);
    reopen_null(STDERR_FILENO, O_WRONLY | O_CREAT | O_TRUNC);
    (void)signal(SIGCHLD, SIG_IGN); // the kernel reaps ended workers; the daemon never waits
}
