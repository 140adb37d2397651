// The jail, tried for real: a child enters it through the daemon's own function and makes one
// call. A call off the jail's table must end the child by SIGSYS; the calls of the daemon and of
// a worker must still work.
//
// A call that a faulty jail let through must change nothing outside the test: each child first
// moves into namespaces of its own (UTS for the host name, IPC for shared memory, a mount
// namespace with a tmpfs on /tmp for files, a network namespace), and each row's arguments make
// the call act only there, or fail harmlessly (a path that does not exist, a clock value that
// the kernel refuses). On a throwaway machine (the qemu-system guests of tests/guest, which set
// QUILLGATE_THROWAWAY_MACHINE=1) a sweep also makes every other call number of the CPU.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "service.h"

namespace {

// How a child that could not get ready ends: the kernel refused the filter (an emulator, an old
// kernel), or the namespaces could not be made (no root).
constexpr int jail_refused = 77;
constexpr int no_namespaces = 78;

bool throwaway_machine()
{
    const char* const value = std::getenv("QUILLGATE_THROWAWAY_MACHINE");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// What the rows act on, made in the child before it enters the jail: a file and a directory on
// the namespace's own tmpfs, a descriptor of the file, a page of memory, a shared memory segment,
// and the parent's pid and priority.
struct scratch_state {
    int file_fd = -1;
    void* page = nullptr;
    int shared_memory_id = -1;
    pid_t parent = 0;
    int parent_priority = 0;
};
scratch_state scratch;

constexpr const char* scratch_file = "/tmp/jail-file";
constexpr const char* scratch_dir = "/tmp/jail-dir";
constexpr const char* missing_path = "/tmp/missing/none";

bool enter_namespaces()
{
    if (unshare(CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET) != 0) {
        return false;
    }
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("jail-test", "/tmp", "tmpfs", 0, "mode=0700,size=64k") == 0;
}

bool prepare_scratch()
{
    if (!enter_namespaces()) {
        if (!throwaway_machine()) {
            return false;
        }
        (void)mkdir("/tmp", 0700); // the guest's /tmp may not exist yet; nothing there matters
    }
    scratch.file_fd = open(scratch_file, O_RDWR | O_CREAT, 0600);
    scratch.page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    scratch.shared_memory_id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    scratch.parent = getppid();
    scratch.parent_priority = getpriority(PRIO_PROCESS, static_cast<id_t>(scratch.parent));
    return scratch.file_fd >= 0 && scratch.page != MAP_FAILED && scratch.shared_memory_id >= 0 &&
           mkdir(scratch_dir, 0700) == 0;
}

// Sets the action of a signal back to the kernel's default, past any sanitizer, whose runtime
// keeps its own fault handlers and ignores a program's signal() for them. An all-zero action is
// SIG_DFL with no flags and an empty mask on every CPU's layout.
void reset_to_default(int signal_number)
{
    const char default_action[64] = {};
    (void)syscall(SYS_rt_sigaction, signal_number, default_action, nullptr, _NSIG / 8);
}

// Runs `attempt` in a child, jailed or not, and returns how the child ended. In the child, a
// fault ends the process as the kernel would end it, never through a sanitizer's handler that
// could make other calls; and an attempt that blocks ends by the alarm, which fails every check.
// `where` a jailed child runs: in namespaces of its own, with its scratch state, or in its
// parent's, which are throwaway already.
enum class child_namespaces { own, parents };

template <typename body>
int status_of_child(bool jailed, body attempt, child_namespaces where = child_namespaces::own)
{
    const pid_t child = fork();
    if (child == 0) {
        reset_to_default(SIGSEGV);
        reset_to_default(SIGBUS);
        (void)alarm(5);
        if (jailed && where == child_namespaces::own && !prepare_scratch()) {
            _exit(no_namespaces);
        }
        if (jailed && !enter_jail()) {
            _exit(jail_refused);
        }
        attempt();
        _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    return status;
}

template <typename body> int status_of_jailed(body attempt)
{
    return status_of_child(true, attempt);
}

bool killed_by(int status, int signal_number)
{
    return WIFSIGNALED(status) && WTERMSIG(status) == signal_number;
}

std::string describe(int status)
{
    if (WIFSIGNALED(status)) {
        return std::string("killed by ") + strsignal(WTERMSIG(status));
    }
    return "exit " + std::to_string(WEXITSTATUS(status));
}

// Why the jail cannot be tried here, or null when it can.
const char* unavailable_reason()
{
    const int status = status_of_jailed([] {});
    if (WIFEXITED(status) && WEXITSTATUS(status) == jail_refused) {
        return "the kernel refuses seccomp filters here (an emulator, or an old kernel), or this "
               "is a sanitizer build, which runs without the jail";
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == no_namespaces) {
        return "needs root for mount, UTS, IPC and network namespaces, where a call let through "
               "would change nothing";
    }
    return nullptr;
}

// Every test of the jail is skipped, with the reason, where the jail cannot be tried.
class Jail : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (const char* reason = unavailable_reason()) {
            GTEST_SKIP() << reason;
        }
    }
};

char* const no_arguments[] = {nullptr};

// One row per call that the jail must refuse. If the call were let through, its arguments make it
// act only on the child's namespaces or fail: the child then exits 0, and the test fails.
struct refused_call {
    const char* what;
    void (*attempt)();
};

const refused_call refused_calls[] = {
    // running programs: a path that does not exist, so that nothing runs if the call gets through
    {"execve", [] { (void)syscall(SYS_execve, missing_path, no_arguments, no_arguments); }},
    {"execveat",
     [] { (void)syscall(SYS_execveat, AT_FDCWD, missing_path, no_arguments, no_arguments, 0); }},
    // files
#ifdef SYS_open
    {"open (the legacy call)", [] { (void)syscall(SYS_open, scratch_file, O_RDONLY); }},
#endif
    {"openat", [] { (void)syscall(SYS_openat, AT_FDCWD, scratch_file, O_RDONLY); }},
    {"openat creating a file",
     [] { (void)syscall(SYS_openat, AT_FDCWD, "/tmp/new", O_WRONLY | O_CREAT, 0600); }},
    {"read of a file", [] {
         char byte = 0;
         (void)syscall(SYS_read, scratch.file_fd, &byte, 1);
     }},
    {"write to a file", [] { (void)syscall(SYS_write, scratch.file_fd, "x", 1); }},
#ifdef SYS_chmod
    {"chmod", [] { (void)syscall(SYS_chmod, scratch_file, 0777); }},
#endif
    {"fchmodat", [] { (void)syscall(SYS_fchmodat, AT_FDCWD, scratch_file, 0777); }},
    {"fchmod", [] { (void)syscall(SYS_fchmod, scratch.file_fd, 0777); }},
#ifdef SYS_chown
    {"chown", [] { (void)syscall(SYS_chown, scratch_file, 65534, 65534); }},
#endif
    {"fchownat", [] { (void)syscall(SYS_fchownat, AT_FDCWD, scratch_file, 65534, 65534, 0); }},
#ifdef SYS_rmdir
    {"rmdir", [] { (void)syscall(SYS_rmdir, scratch_dir); }},
#endif
    {"unlinkat", [] { (void)syscall(SYS_unlinkat, AT_FDCWD, scratch_file, 0); }},
    {"utimensat", [] { (void)syscall(SYS_utimensat, AT_FDCWD, scratch_file, nullptr, 0); }},
    {"setxattr", [] { (void)syscall(SYS_setxattr, scratch_file, "user.jail", "x", 1, 0); }},
    {"linkat", [] { (void)syscall(SYS_linkat, AT_FDCWD, scratch_file, AT_FDCWD, "/tmp/b", 0); }},
    {"symlinkat", [] { (void)syscall(SYS_symlinkat, scratch_file, AT_FDCWD, "/tmp/b"); }},
#ifdef SYS_renameat
    {"renameat", [] { (void)syscall(SYS_renameat, AT_FDCWD, scratch_file, AT_FDCWD, "/tmp/b"); }},
#endif
    {"renameat2",
     [] { (void)syscall(SYS_renameat2, AT_FDCWD, scratch_file, AT_FDCWD, "/tmp/b", 0); }},
    {"mknodat", [] { (void)syscall(SYS_mknodat, AT_FDCWD, "/tmp/b", S_IFIFO | 0600, 0); }},
    {"mkdirat", [] { (void)syscall(SYS_mkdirat, AT_FDCWD, "/tmp/b", 0700); }},
    {"truncate", [] { (void)syscall(SYS_truncate, scratch_file, 0); }},
    {"memfd_create", [] { (void)syscall(SYS_memfd_create, "jail", 0); }},
    {"acct", [] { (void)syscall(SYS_acct, missing_path); }},
    // memory: the daemon maps none, and none may become executable
    {"mmap, executable",
     [] { (void)mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }},
    {"mmap, not executable",
     [] { (void)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }},
    {"mprotect to executable",
     [] { (void)syscall(SYS_mprotect, scratch.page, 4096, PROT_READ | PROT_EXEC); }},
    {"shmat with SHM_EXEC",
     [] { (void)syscall(SYS_shmat, scratch.shared_memory_id, nullptr, SHM_EXEC); }},
    {"shmget", [] { (void)syscall(SYS_shmget, IPC_PRIVATE, 4096, IPC_CREAT | 0600); }},
#ifdef SYS_ipc
    {"ipc (the old multiplexer)", [] { (void)syscall(SYS_ipc, 0, 0, 0, 0, nullptr, 0); }},
#endif
    {"personality", [] { (void)syscall(SYS_personality, 0xffffffff); }},
    // sockets: the one listener is open, and nothing else talks
    {"socket", [] { (void)syscall(SYS_socket, AF_INET, SOCK_STREAM, 0); }},
    {"socketpair", [] {
         int fds[2];
         (void)syscall(SYS_socketpair, AF_UNIX, SOCK_STREAM, 0, fds);
     }},
#ifdef SYS_socketcall
    {"socketcall (the old multiplexer)", [] { (void)syscall(SYS_socketcall, 0, nullptr); }},
#endif
    {"connect", [] { (void)syscall(SYS_connect, -1, nullptr, 0); }},
    {"bind", [] { (void)syscall(SYS_bind, -1, nullptr, 0); }},
    {"listen", [] { (void)syscall(SYS_listen, -1, 1); }},
#ifdef SYS_accept
    // 32-bit x86 has no accept: there accept4 is the daemon's own call, and on the table.
    {"accept4", [] { (void)syscall(SYS_accept4, -1, nullptr, nullptr, 0); }},
#endif
    // processes: new ones only by the daemon's fork; none other is touched
    {"clone with a namespace flag",
     [] { (void)syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0); }},
    {"clone sharing descriptors", [] { (void)syscall(SYS_clone, CLONE_FILES | SIGCHLD, 0, 0, 0, 0); }},
    {"clone3", [] { (void)syscall(SYS_clone3, nullptr, 0); }},
#ifdef SYS_fork
    {"fork (the legacy call)", [] { (void)syscall(SYS_fork); }},
#endif
    {"wait4", [] { (void)syscall(SYS_wait4, -1, nullptr, WNOHANG, nullptr); }},
    {"ptrace", [] { (void)syscall(SYS_ptrace, 0 /* PTRACE_TRACEME */, 0, 0, 0); }},
    {"process_vm_readv", [] { (void)syscall(SYS_process_vm_readv, 1, nullptr, 0, nullptr, 0, 0); }},
    {"kill", [] { (void)syscall(SYS_kill, getppid(), 0); }},
    {"tgkill", [] { (void)syscall(SYS_tgkill, getpid(), getpid(), 0); }},
    {"setpriority of another process", [] {
         (void)syscall(SYS_setpriority, PRIO_PROCESS, scratch.parent, scratch.parent_priority);
     }},
    {"prlimit64 of another process", [] {
         rlimit limit{};
         (void)syscall(SYS_prlimit64, scratch.parent, RLIMIT_NOFILE, nullptr, &limit);
     }},
    {"getpid, harmless but not needed", [] { (void)syscall(SYS_getpid); }},
    // identity and the system
    {"setresuid", [] { (void)syscall(SYS_setresuid, -1, -1, -1); }},
    {"capset", [] { (void)syscall(SYS_capset, nullptr, nullptr); }},
    {"sethostname", [] { (void)syscall(SYS_sethostname, "jail", 4); }},
    {"mount", [] { (void)syscall(SYS_mount, "none", missing_path, "tmpfs", 0, nullptr); }},
    {"mount_setattr", [] { (void)syscall(SYS_mount_setattr, -1, "", 0, nullptr, 0); }},
    {"fspick", [] { (void)syscall(SYS_fspick, -1, "", 0); }},
    {"chroot", [] { (void)syscall(SYS_chroot, missing_path); }},
    {"pivot_root", [] { (void)syscall(SYS_pivot_root, missing_path, missing_path); }},
    {"unshare", [] { (void)syscall(SYS_unshare, 0); }},
    {"setns", [] { (void)syscall(SYS_setns, -1, 0); }},
    {"prctl", [] { (void)syscall(SYS_prctl, PR_GET_DUMPABLE, 0, 0, 0, 0); }},
    {"seccomp", [] { (void)syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, nullptr); }},
#ifdef SYS_settimeofday
    {"settimeofday, with a time the kernel refuses", [] {
         const timeval refused{0, -1};
         (void)syscall(SYS_settimeofday, &refused, nullptr);
     }},
#endif
    {"clock_settime, with a time the kernel refuses", [] {
         const timespec refused{0, -1};
         (void)syscall(SYS_clock_settime, CLOCK_REALTIME, &refused);
     }},
    {"reboot, without the magic numbers", [] { (void)syscall(SYS_reboot, 0, 0, 0, nullptr); }},
    {"swapoff", [] { (void)syscall(SYS_swapoff, missing_path); }},
    // the kernel's side doors, which could do all of the above another way
    {"io_uring_setup", [] { (void)syscall(SYS_io_uring_setup, 1, nullptr); }},
    {"bpf", [] { (void)syscall(SYS_bpf, 0, nullptr, 0); }},
    {"userfaultfd", [] { (void)syscall(SYS_userfaultfd, 0); }},
    {"perf_event_open", [] { (void)syscall(SYS_perf_event_open, nullptr, 0, -1, -1, 0); }},
    {"keyctl", [] { (void)syscall(SYS_keyctl, 0, 0, 0, 0, 0); }},
    {"finit_module", [] { (void)syscall(SYS_finit_module, -1, "", 0); }},
};

// A connection's calls as the daemon's C library makes them. On 32-bit x86 glibc still reaches the
// socket calls through the old multiplexer, socketcall, which the jail refuses; musl makes the
// direct calls, and so do these.
int accept_connection(int listen_fd)
{
#ifdef __i386__
    return static_cast<int>(syscall(SYS_accept4, listen_fd, nullptr, nullptr, 0));
#else
    return accept(listen_fd, nullptr, nullptr);
#endif
}

ssize_t receive(int connection_fd, char* buffer, std::size_t size)
{
#ifdef __i386__
    return syscall(SYS_recvfrom, connection_fd, buffer, size, 0, nullptr, nullptr);
#else
    return recv(connection_fd, buffer, size, 0);
#endif
}

ssize_t send_bytes(int connection_fd, const char* bytes, std::size_t size)
{
#ifdef __i386__
    return syscall(SYS_sendto, connection_fd, bytes, size, 0, nullptr, 0);
#else
    return send(connection_fd, bytes, size, 0);
#endif
}

int shut_down_sending(int connection_fd)
{
#ifdef __i386__
    return static_cast<int>(syscall(SYS_shutdown, connection_fd, SHUT_WR));
#else
    return shutdown(connection_fd, SHUT_WR);
#endif
}

} // namespace

TEST_F(Jail, CallsOffTheTableKill)
{
    for (const auto& call : refused_calls) {
        SCOPED_TRACE(call.what);
        const int status = status_of_jailed(call.attempt);
        EXPECT_TRUE(killed_by(status, SIGSYS)) << describe(status);
    }
}

#ifdef __x86_64__
// The same numbers through the x32 and the 32-bit entries would mean other calls: both kill.
TEST_F(Jail, X32EntryKills)
{
    const int status = status_of_jailed([] { (void)syscall(SYS_getpid | __X32_SYSCALL_BIT); });
    EXPECT_TRUE(killed_by(status, SIGSYS)) << describe(status);
}

TEST_F(Jail, ThirtyTwoBitEntryKills)
{
    const auto getpid_32 = [] {
        long result = 20; // getpid, in the 32-bit numbering
        asm volatile("int $0x80" : "+a"(result)::"memory");
    };
    const int unjailed = status_of_child(false, getpid_32);
    if (killed_by(unjailed, SIGSEGV)) {
        GTEST_SKIP() << "this kernel has no 32-bit entry: int $0x80 ends a program without the "
                        "jail by SIGSEGV, before any filter is asked";
    }
    ASSERT_TRUE(WIFEXITED(unjailed) && WEXITSTATUS(unjailed) == 0) << describe(unjailed);
    const int jailed = status_of_jailed(getpid_32);
    EXPECT_TRUE(killed_by(jailed, SIGSYS)) << describe(jailed);
}
#endif

// What the daemon and a worker do once jailed, through the same C library calls: the daemon
// accepts a connection and forks a worker with the daemon's own fork, then closes its copy; the
// worker sets its alarm, reads the head, answers, shuts down, closes and exits.
TEST_F(Jail, DaemonAndWorkerCallsStayAllowed)
{
    const int listen_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    const int client_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listen_fd, 0);
    ASSERT_GE(client_fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name, unique to this process: nothing is made in the file system.
    const std::string name = "quillgate-jail-" + std::to_string(getpid());
    std::copy(name.begin(), name.end(), address.sun_path + 1);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(bind(listen_fd, reinterpret_cast<const sockaddr*>(&address), length), 0);
    ASSERT_EQ(listen(listen_fd, 1), 0);
    ASSERT_EQ(connect(client_fd, reinterpret_cast<const sockaddr*>(&address), length), 0);
    ASSERT_EQ(send(client_fd, "head", 4, 0), 4);
    // A jail that kills the daemon's accept leaves the connection waiting in the backlog, still
    // open: the reads of the answer below then end by this timeout, and fail, instead of never.
    const timeval patience{10, 0};
    ASSERT_EQ(setsockopt(client_fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);

    // The worker outlives the daemon's stand-in: it is reaped here, and its status read.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    const int daemon = status_of_jailed([listen_fd] {
        const int connection_fd = accept_connection(listen_fd);
        if (connection_fd < 0) {
            _exit(2);
        }
        // The daemon's fork: a clone with the exit signal alone.
        const auto worker = static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
        if (worker == 0) {
            (void)close(listen_fd);
            (void)signal(SIGALRM, SIG_DFL);
            (void)alarm(4);
            char head[8] = {};
            if (receive(connection_fd, head, sizeof head) != 4 ||
                std::memcmp(head, "head", 4) != 0) {
                _exit(3);
            }
            if (send_bytes(connection_fd, "answer", 6) != 6 ||
                shut_down_sending(connection_fd) != 0 || close(connection_fd) != 0) {
                _exit(4);
            }
            _exit(0);
        }
        if (worker < 0 || close(connection_fd) != 0) {
            _exit(5);
        }
    });
    EXPECT_TRUE(WIFEXITED(daemon) && WEXITSTATUS(daemon) == 0) << "daemon: " << describe(daemon);
    int worker = 0;
    EXPECT_GT(waitpid(-1, &worker, 0), 0);
    EXPECT_TRUE(WIFEXITED(worker) && WEXITSTATUS(worker) == 0) << "worker: " << describe(worker);
    (void)prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);

    char answer[8] = {};
    EXPECT_EQ(recv(client_fd, answer, sizeof answer, 0), 6);
    EXPECT_STREQ(answer, "answer");
    EXPECT_EQ(recv(client_fd, answer, sizeof answer, 0), 0) << "the worker shut down its side";
    (void)close(client_fd);
    (void)close(listen_fd);
}

// Every call number of the CPU that is not on the table, made with zero arguments, kills; on the
// host it would act on the machine if a faulty jail let it through, so it runs in guests only.
TEST_F(Jail, EveryOtherCallNumberKills)
{
    if (!throwaway_machine()) {
        GTEST_SKIP() << "the sweep makes every call of the CPU, whose effect a faulty jail would "
                        "let through: it runs only on a throwaway machine (the qemu-system guests, "
                        "QUILLGATE_THROWAWAY_MACHINE=1)";
    }
#if defined(__mips__)
    constexpr long first = __NR_Linux; // o32 numbers start at 4000
#else
    constexpr long first = 0;
#endif
    // Past the last call the kernel knows (every CPU's table ends below 460), the jail still
    // answers first.
    constexpr long count = 512;
    // The sweep's hundreds of children share the namespaces of one process made for it: the
    // kernel frees a network namespace late, in a work queue, and as many of them as children
    // ran a guest of 64 MiB out of memory. Each child still enters the jail of its own.
    int report_fds[2] = {-1, -1};
    ASSERT_EQ(pipe(report_fds), 0);
    const pid_t sweeper = fork();
    if (sweeper == 0) {
        (void)close(report_fds[0]); // the parent's end
        if (!enter_namespaces()) {
            _exit(no_namespaces);
        }
        std::string let_through;
        const auto try_number = [&let_through](long number) {
            const auto allowed = jail_allowed_calls();
            if (number == SYS_clone ||
                std::find(allowed.begin(), allowed.end(), number) != allowed.end()) {
                return;
            }
            const int status = status_of_child(
                true, [number] { (void)syscall(number, 0, 0, 0, 0, 0, 0); },
                child_namespaces::parents);
            if (!killed_by(status, SIGSYS)) {
                let_through += " " + std::to_string(number) + " (" + describe(status) + ")";
            }
        };
        for (long number = first; number < first + count; ++number) {
            try_number(number);
        }
#ifdef __ARM_NR_BASE
        for (long number = __ARM_NR_BASE; number < __ARM_NR_BASE + 16; ++number) {
            try_number(number); // 32-bit ARM's own calls (cacheflush, set_tls, ...)
        }
#endif
        const bool written = write(report_fds[1], let_through.data(), let_through.size()) ==
                             static_cast<ssize_t>(let_through.size());
        _exit(written ? 0 : 1);
    }
    (void)close(report_fds[1]); // the sweeper's end: its exit ends the report
    std::string let_through;
    char chunk[512];
    ssize_t got = 0;
    while ((got = read(report_fds[0], chunk, sizeof chunk)) > 0) {
        let_through.append(chunk, static_cast<std::size_t>(got));
    }
    (void)close(report_fds[0]); // read to the end
    int status = 0;
    ASSERT_EQ(waitpid(sweeper, &status, 0), sweeper);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the sweep's process ended: " << describe(status);
    EXPECT_TRUE(let_through.empty()) << "numbers not killed:" << let_through;
}
