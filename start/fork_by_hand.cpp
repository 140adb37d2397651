// The supervisor's one fork, made by hand. musl's fork() readies the C library for the child of a
// threaded program (its locks, its atfork handlers, the child's thread descriptor), and brings
// that code into the helper, which has one thread, and whose child only executes the program or
// says why it cannot (sigprocmask, execv, strerror, writev, _exit: none reads the thread id in
// the descriptor, the one thing that a plain fork leaves stale). Made so, the helper is 594 to
// 882 bytes smaller as gzip -9n compresses it, as the tarballs do, on every target; the file
// itself is 1,544 bytes smaller on arm64, whose code is not padded to whole pages, and 8 to 184
// bytes elsewhere. Measured on each target's release build, with fork() in place of this and
// with this: cmake --build --preset target-X --target run-unprivileged, then stat -c %s and
// gzip -9n -c | wc -c of build/target-X/run-unprivileged (bench/results/choices.md).
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "helper.h"

pid_t fork_by_hand()
{
#ifdef SYS_fork
    return static_cast<pid_t>(syscall(SYS_fork));
#else
    // 64-bit ARM and RISC-V have no fork call: clone with SIGCHLD alone is one.
    return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
#endif
}
