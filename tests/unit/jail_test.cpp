// The jail: a child enters it through the daemon's own function, then tries one refused call;
// the kernel must kill it by SIGSYS. A worker's own calls must still work inside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "service.h"

namespace {

// A child whose kernel refused the filter (an emulator, an old kernel) ends with this.
constexpr int jail_refused = 77;

// Runs `attempt` in a child inside the jail and returns how the child ended.
template <typename body> int status_of_jailed(body attempt)
{
    const pid_t child = fork();
    if (child == 0) {
        if (!enter_jail()) {
            _exit(jail_refused);
        }
        attempt();
        _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    return status;
}

std::string describe(int status)
{
    if (WIFSIGNALED(status)) {
        return std::string("killed by ") + strsignal(WTERMSIG(status));
    }
    return "exit " + std::to_string(WEXITSTATUS(status));
}

bool jail_available()
{
    const int status = status_of_jailed([] {});
    return !(WIFEXITED(status) && WEXITSTATUS(status) == jail_refused);
}

char* const no_arguments[] = {nullptr};

// One call of each refused family, with arguments that would succeed or fail harmlessly if the
// call were let through: the child then exits 0, and the test fails.
struct refused_call {
    const char* family;
    void (*attempt)();
};

const refused_call refused_calls[] = {
    {"running a program (execve)",
     [] { (void)syscall(SYS_execve, "/bin/true", no_arguments, no_arguments); }},
    {"running a program (execveat)",
     [] { (void)syscall(SYS_execveat, -1, "/bin/true", no_arguments, no_arguments, 0); }},
    {"opening a file", [] { (void)syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY); }},
    {"creating a file", [] {
         (void)syscall(SYS_openat, AT_FDCWD, "/nonexistent/x", O_WRONLY | O_CREAT, 0600);
     }},
    {"linking", [] { (void)syscall(SYS_linkat, AT_FDCWD, "/nonexistent/a", AT_FDCWD, "/b", 0); }},
    {"a symbolic link", [] { (void)syscall(SYS_symlinkat, "/a", AT_FDCWD, "/nonexistent/b"); }},
    {"unlinking", [] { (void)syscall(SYS_unlinkat, AT_FDCWD, "/nonexistent/a", 0); }},
    {"renaming", [] {
         (void)syscall(SYS_renameat2, AT_FDCWD, "/nonexistent/a", AT_FDCWD, "/nonexistent/b", 0);
     }},
    {"making a node", [] { (void)syscall(SYS_mknodat, AT_FDCWD, "/nonexistent/a", 0600, 0); }},
    {"truncating", [] { (void)syscall(SYS_truncate, "/nonexistent/a", 0); }},
    {"a new socket", [] { (void)syscall(SYS_socket, AF_INET, SOCK_STREAM, 0); }},
    {"a socket pair", [] {
         int fds[2];
         (void)syscall(SYS_socketpair, AF_UNIX, SOCK_STREAM, 0, fds);
     }},
    {"connecting", [] { (void)syscall(SYS_connect, -1, nullptr, 0); }},
    {"binding", [] { (void)syscall(SYS_bind, -1, nullptr, 0); }},
    {"listening", [] { (void)syscall(SYS_listen, -1, 1); }},
    {"tracing a process", [] { (void)syscall(SYS_ptrace, 0 /* PTRACE_TRACEME */, 0, 0, 0); }},
    {"reading another process", [] { (void)syscall(SYS_process_vm_readv, 1, nullptr, 0, nullptr, 0, 0); }},
    {"signalling a process", [] { (void)syscall(SYS_kill, getppid(), 0); }},
    {"signalling a thread", [] { (void)syscall(SYS_tgkill, getpid(), getpid(), 0); }},
    {"changing user", [] { (void)syscall(SYS_setresuid, -1, -1, -1); }},
    {"mounting", [] { (void)syscall(SYS_mount, "none", "/nonexistent", "tmpfs", 0, nullptr); }},
    {"changing root", [] { (void)syscall(SYS_chroot, "/nonexistent"); }},
    {"pivoting root", [] { (void)syscall(SYS_pivot_root, "/nonexistent", "/nonexistent"); }},
    {"new namespaces", [] { (void)syscall(SYS_unshare, 0); }},
    {"executable memory (mmap)", [] {
         (void)mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
     }},
    {"executable memory (mprotect)", [] {
         void* const page =
             mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         (void)mprotect(page, 4096, PROT_READ | PROT_EXEC);
     }},
    {"reading implies executing (personality)", [] { (void)syscall(SYS_personality, 0xffffffff); }},
    {"io_uring", [] { (void)syscall(SYS_io_uring_setup, 1, nullptr); }},
    {"bpf", [] { (void)syscall(SYS_bpf, 0, nullptr, 0); }},
    {"userfaultfd", [] { (void)syscall(SYS_userfaultfd, 0); }},
    {"perf events", [] { (void)syscall(SYS_perf_event_open, nullptr, 0, -1, -1, 0); }},
    {"keys", [] { (void)syscall(SYS_keyctl, 0, 0, 0, 0, 0); }},
    {"kernel modules", [] { (void)syscall(SYS_finit_module, -1, "", 0); }},
};

} // namespace

TEST(Jail, RefusedCallsKillTheProcess)
{
    if (!jail_available()) {
        GTEST_SKIP() << "the kernel refuses seccomp filters here (an emulator, or an old kernel)";
    }
    for (const auto& call : refused_calls) {
        SCOPED_TRACE(call.family);
        const int status = status_of_jailed(call.attempt);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << describe(status);
    }
}

#ifdef __x86_64__
// The same numbers through the x32 and the 32-bit entries would mean other calls: both kill.
TEST(Jail, OtherEntriesIntoTheKernelKill)
{
    if (!jail_available()) {
        GTEST_SKIP() << "the kernel refuses seccomp filters here";
    }
    const int x32 = status_of_jailed([] { (void)syscall(SYS_getpid | __X32_SYSCALL_BIT); });
    EXPECT_TRUE(WIFSIGNALED(x32) && WTERMSIG(x32) == SIGSYS) << "x32: " << describe(x32);
    const int i386 = status_of_jailed([] {
        long result = 20; // getpid, in the 32-bit numbering
        asm volatile("int $0x80" : "+a"(result)::"memory");
    });
    EXPECT_TRUE(WIFSIGNALED(i386) && WTERMSIG(i386) == SIGSYS) << "int 0x80: " << describe(i386);
}
#endif

// What the daemon and a worker do once jailed: accept's and fork's siblings, and a worker's
// whole life on a connection made before (here a socket pair).
TEST(Jail, WorkerCallsStayAllowed)
{
    if (!jail_available()) {
        GTEST_SKIP() << "the kernel refuses seccomp filters here";
    }
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(send(fds[0], "head", 4, 0), 4);
    const int status = status_of_jailed([fds] {
        (void)signal(SIGALRM, SIG_DFL);
        (void)alarm(4);
        char head[8] = {};
        if (recv(fds[1], head, sizeof head, 0) != 4 || std::memcmp(head, "head", 4) != 0) {
            _exit(2);
        }
        void* const page =
            mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED || madvise(page, 4096, MADV_DONTNEED) != 0) {
            _exit(3);
        }
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            _exit(0);
        }
        if (grandchild < 0 || waitpid(grandchild, nullptr, 0) != grandchild) {
            _exit(4);
        }
        if (send(fds[1], "answer", 6, 0) != 6 || shutdown(fds[1], SHUT_WR) != 0 ||
            close(fds[1]) != 0) {
            _exit(5);
        }
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
    char answer[8] = {};
    EXPECT_EQ(recv(fds[0], answer, sizeof answer, 0), 6);
    EXPECT_STREQ(answer, "answer");
    (void)close(fds[0]);
    (void)close(fds[1]);
}
