// Forking a worker the cheap way: a fork that does only what the kernel must.
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

#include "service.h"

// fork(2) itself, as the kernel offers it. The C library's fork() also takes and resets its own
// locks and lists and has the kernel store the child's thread id, bookkeeping for threads and
// stdio that neither process here has; each of those writes lands on a page that the fork has
// just shared, and copying it back costs the worker a page fault. On Linux a clone with only
// the exit signal is a fork, on every architecture. What this saves on the build that ships, in
// CPU, page faults and system calls per connection, is measured against a build that calls
// fork() (and whose jail lets fork()'s extra calls through) by bench/run --extra
// libc-fork=BINARY --levels 8,32; bench/results/choices.md holds the figures.
pid_t fork_worker()
{
    return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
}
