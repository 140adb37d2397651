// The start helper's supervising mode (--supervise), for a service manager that keeps one
// process running (OpenRC's supervise-daemon, OpenWrt's procd, BusyBox init's respawn lines):
// the helper stays in the foreground for as long as the daemon runs, though the daemon detaches,
// passes the manager's signals on to it, and ends when it ends. It never starts anything again:
// that is the manager's part.
//
// The daemon detaches by two forks with setsid between them, and writes no pid file. The
// supervisor follows it through the kernel alone. As a child subreaper (PR_SET_CHILD_SUBREAPER,
// which run_unprivileged.cpp sets before it runs anything) it is given every orphan of the
// program's tree, and waits for each in its turn:
// 1. the invoker, its own child, which executes the program, forks and ends with status 0;
// 2. the intermediate, given to the supervisor when the invoker ends, which makes a session of
//    its own, forks and ends with 0: its pid is the daemon's session and process group;
// 3. the daemon, given to the supervisor when the intermediate ends: from then on it is adopted,
//    and the signals to pass on go to its process group, the daemon and its workers;
// 4. the daemon's workers, given to the supervisor when the daemon ends.
// The kernel hands a process's children to the subreaper in the same step in which that process
// becomes a zombie, after the subreaper's children of before, and a wait takes the zombies in
// that order: the intermediate is reaped before the daemon, and the daemon before any of its
// workers. (A daemon killed in the microseconds before its intermediate ends, having served a
// client meanwhile, would come after that client's worker.) Nothing is guessed or timed: a
// process that ends early is reaped in its turn all the same, and a fork that failed leaves the
// supervisor with no child to wait for, which the wait reports at once.
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "helper.h"

namespace {

// The signals passed on, in the order in which those that came before the adoption are.
constexpr int passed_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// The supervisor's status for a process that ended with `wait_status`: its own exit status, or
// 128 + N for a signal N, as a shell gives it.
int status_of(int wait_status)
{
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    return 128 + WTERMSIG(wait_status);
}

// The supervisor needs no capability to wait: it has the daemon's ids, which let it signal the
// daemon, and reaping takes none.
void drop_capabilities()
{
    (void)prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0); // lowering: never refused
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    (void)syscall(SYS_capset, &header, sets); // emptying the sets: never refused
}

// Which process the supervisor waits for next.
enum class stage {
    invoker,      // its own child, the program
    intermediate, // the session leader that the invoker leaves
    daemon,       // adopted: what the intermediate leaves
    remains,      // the daemon, or the program's start, has ended: the rest is reaped
};

struct supervision {
    stage now;
    pid_t group;     // the daemon's process group: the intermediate's pid, once it has ended
    int exit_status; // the supervisor's, once the daemon or the program's start has ended
    bool term_passed;
    bool grace_running;
    sigset_t held; // signals that came before the adoption
};

void pass_on(supervision& s, int signal_number)
{
    (void)kill(-s.group, signal_number); // none of the group left: a wait tells so
    s.term_passed = s.term_passed || signal_number == SIGTERM;
}

void start_grace(supervision& s)
{
    if (!s.grace_running) {
        (void)alarm(supervise_grace_seconds); // cannot fail
        s.grace_running = true;
    }
}

// The program's start failed with `wait_status`, and said why on standard error: what is left of
// it is reaped, or killed after the grace, and the supervisor ends with that status.
void start_failed(supervision& s, int wait_status)
{
    s.exit_status = status_of(wait_status);
    s.now = stage::remains;
    start_grace(s);
}

// Follows the process that ended with `wait_status`, in the supervisor's turn `s.now`.
void reaped(supervision& s, pid_t ended, int wait_status)
{
    const bool exited_well = WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
    switch (s.now) {
    case stage::invoker:
        if (!exited_well) {
            start_failed(s, wait_status);
        } else {
            s.now = stage::intermediate;
        }
        break;
    case stage::intermediate:
        s.group = ended;
        if (!exited_well) {
            start_failed(s, wait_status);
            break;
        }
        s.now = stage::daemon;
        for (const int signal_number : passed_signals) {
            if (sigismember(&s.held, signal_number) == 1) {
                pass_on(s, signal_number);
            }
        }
        break;
    case stage::daemon:
        s.exit_status =
            WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGTERM && s.term_passed
                ? 0
                : status_of(wait_status);
        s.now = stage::remains;
        start_grace(s); // its workers end within their 4 s
        break;
    case stage::remains:
        break; // a worker, or what else a failed start left
    }
}

} // namespace

void supervise(char* const* program_arguments)
{
    // The signals are taken by sigwaitinfo alone, blocked meanwhile, so that none is lost between
    // two waits; the invoker gets back the mask that the helper was started with. SIGCHLD keeps
    // its default action, so that every child stays to be reaped, whatever the manager left.
    sigset_t waited;
    sigemptyset(&waited);
    for (const int signal_number : passed_signals) {
        sigaddset(&waited, signal_number);
    }
    sigaddset(&waited, SIGCHLD);
    sigaddset(&waited, SIGALRM); // the grace
    sigset_t inherited;
    (void)sigprocmask(SIG_BLOCK, &waited, &inherited); // valid signals: cannot fail
    struct sigaction child_ended = {};
    child_ended.sa_handler = SIG_DFL;
    child_ended.sa_flags = SA_NOCLDSTOP;             // a stop of the daemon is not its end
    (void)sigaction(SIGCHLD, &child_ended, nullptr); // a valid signal: cannot fail

    const pid_t invoker = fork_by_hand();
    if (invoker < 0) {
        const int error = errno;
        refuse({"cannot start ", program_arguments[0], ": fork: ", std::strerror(error)});
    }
    if (invoker == 0) {
        (void)sigprocmask(SIG_SETMASK, &inherited, nullptr); // a mask it had: cannot fail
        execv(program_arguments[0], program_arguments);
        const int error = errno;
        refuse({"cannot run ", program_arguments[0], ": ", std::strerror(error)});
    }
    drop_capabilities();

    supervision s{stage::invoker, 0, 1, false, false, {}};
    sigemptyset(&s.held);
    for (;;) {
        int wait_status = 0;
        const pid_t ended = waitpid(-1, &wait_status, WNOHANG);
        if (ended > 0) {
            reaped(s, ended, wait_status);
            continue;
        }
        if (ended < 0 && errno == ECHILD) {
            if (s.now != stage::remains) {
                refuse({program_arguments[0], " left no daemon: a fork of its start failed"});
            }
            _exit(s.exit_status);
        }
        // Children are left, and none has ended (or the wait was interrupted).
        const int signal_number = sigwaitinfo(&waited, nullptr);
        if (signal_number == SIGALRM) {
            // The grace is over: what is left is killed, and the next grace begins, for what a
            // start that was under way may still leave.
            if (s.group != 0) {
                (void)kill(-s.group, SIGKILL); // none left: a wait tells so
            } else if (s.now == stage::invoker) {
                (void)kill(invoker, SIGKILL); // ended meanwhile: a wait tells so
            }
            (void)alarm(supervise_grace_seconds); // cannot fail
        } else if (signal_number > 0 && signal_number != SIGCHLD) {
            if (s.group != 0) {
                pass_on(s, signal_number);
            } else {
                sigaddset(&s.held, signal_number);
            }
            if (signal_number != SIGHUP) {
                start_grace(s); // a stop
            }
        }
    }
}
