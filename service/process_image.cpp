// Making the daemon's process image cheap to fork: a fork that does only what the kernel must,
// and the start-up pages handed back before the accept loop begins.
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "service.h"

// fork(2) itself, as the kernel offers it. The C library's fork() also takes and resets its own
// locks and lists and has the kernel store the child's thread id, bookkeeping for threads and
// stdio that neither process here has; each of those writes lands on a page that the fork has
// just shared, and copying it back costs the worker a page fault. On Linux a clone with only
// the exit signal is a fork, on every architecture.
pid_t fork_worker()
{
    return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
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
