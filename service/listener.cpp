// The listener on TCP port 80 and the accept loop that hands each connection to a worker.
#include <link.h>
#include <netinet/in.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/rseq.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "service.h"

namespace {

constexpr int listen_port = 80;
constexpr int listen_backlog = 16;

// fork(2) itself, as the kernel offers it. The C library's fork() also takes and resets its own
// locks and lists and has the kernel store the child's thread id, bookkeeping for threads and
// stdio that neither process here has; each of those writes lands on a page that the fork has
// just shared, and copying it back costs the worker a page fault. On Linux a clone with only
// the exit signal is a fork, on every architecture.
pid_t fork_worker()
{
    return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
}

// The C library registers the process for restartable sequences, and the kernel then writes the
// current CPU into the thread's control block each time the process runs again: after every
// fork, a write to a shared page, which costs the daemon and the worker a page fault each. No
// code here uses restartable sequences, so the daemon leaves them before it forks.
//
// The C library's variables that locate the registration live in the dynamic loader; referred to
// weakly, they make the loader no dependency of its own, and are absent with a C library older
// than they are.
#pragma weak __rseq_offset
#pragma weak __rseq_size
void leave_restartable_sequences()
{
    if (&__rseq_size == nullptr || &__rseq_offset == nullptr || __rseq_size == 0) {
        return; // not registered (an older kernel, or turned off by a tunable)
    }
    // The kernel wants the length registered: the whole area, which is never shorter than the
    // structure. Fails only for a registration that is not the C library's; the faults stay.
    const unsigned area_size = __rseq_size > sizeof(rseq) ? __rseq_size : sizeof(rseq);
    (void)syscall(SYS_rseq, static_cast<char*>(__builtin_thread_pointer()) + __rseq_offset,
                  area_size, RSEQ_FLAG_UNREGISTER, RSEQ_SIG);
}

// Starting up (the C library's set-up, detaching, opening the listener) read code and constants
// that the accept loop never needs again, and the kernel maps a file's pages in runs around each
// page that is read. Dropping the daemon's mappings of its read-only segments leaves the page
// cache as it was and the daemon holding, once it has looped, only the pages of the loop: its
// memory at rest. Writable segments keep their pages: those hold the process's own data.
void drop_start_up_pages()
{
    // The kernel hands the program headers' address over as a number.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const auto* headers = reinterpret_cast<const ElfW(Phdr)*>(getauxval(AT_PHDR));
    const auto count = static_cast<std::size_t>(getauxval(AT_PHNUM));
    const auto page_size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    if (headers == nullptr || page_size == 0) {
        return;
    }
    // Where the program was loaded: nothing to add for a fixed address, which has no PT_PHDR.
    std::uintptr_t load_bias = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (headers[i].p_type == PT_PHDR) {
            load_bias = reinterpret_cast<std::uintptr_t>(headers) - headers[i].p_vaddr;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (headers[i].p_type != PT_LOAD || (headers[i].p_flags & PF_W) != 0) {
            continue;
        }
        const std::uintptr_t first = (load_bias + headers[i].p_vaddr) & ~(page_size - 1);
        const std::uintptr_t last = load_bias + headers[i].p_vaddr + headers[i].p_memsz;
        // Advice, not a change of contents: a failure leaves the pages mapped, nothing worse.
        // NOLINTNEXTLINE(performance-no-int-to-ptr): a segment's address is a number too
        (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    }
}

} // namespace

int open_listener()
{
    const int listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd < 0) {
        syslog(LOG_ERR, "%s: socket: %m", program_name);
        return -1;
    }
    const int reuse = 1;
    // Lets a restarted daemon bind while old connections linger; bind reports real trouble.
    (void)setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listen_port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        syslog(LOG_ERR, "%s: bind port %d: %m", program_name, listen_port);
        return -1;
    }
    if (listen(listen_fd, listen_backlog) < 0) {
        syslog(LOG_ERR, "%s: listen: %m", program_name);
        return -1;
    }
    return listen_fd;
}

void serve_connections(int listen_fd, int target_port)
{
    leave_restartable_sequences();
    drop_start_up_pages();
    for (;;) {
        // A failed accept concerns one client that has gone, or a passing shortage: try again.
        const int connection_fd = accept(listen_fd, nullptr, nullptr);
        if (connection_fd < 0) {
            continue;
        }
        // The daemon holds nothing about a connection: the worker owns it from here, and a
        // connection that gets no worker is closed unanswered, the client free to try again.
        if (fork_worker() == 0) {
            serve_connection(listen_fd, connection_fd, target_port);
        }
        (void)close(connection_fd); // the worker holds its own copy
    }
}
