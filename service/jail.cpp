// The jail: once the listener is open, the daemon and every worker it forks may make only the few
// system calls that serving needs. A seccomp filter, as a classic BPF program; every other call
// kills the process at once, so an intruder in a worker gets no second try.
//
// The table below is the whole of what the daemon and a worker do once the listener is open:
// the daemon accepts, forks and closes; a worker sets its alarm, reads, answers, shuts down,
// closes and exits. Nothing else is allowed, so a call that nobody thought of is refused too.
// `strace -f` on the host and each CPU's own kernel (tests/guest) list the calls, or where the
// guest has no strace (riscv64) qemu-user's own `-d strace`, which follows the forks; the guests
// also make every other number of their CPU and see each one killed.
#include <asm/unistd.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <span>

#include "service.h"

namespace {

// The architecture whose numbers the table holds; a call made through any other entry into the
// kernel (the 32-bit one on x86-64) has numbers that mean other calls, and is killed. The x32
// calls of x86-64 share the architecture but carry bit 30 in their number, which matches no
// number of the table.
#if defined(__x86_64__) && !defined(__ILP32__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_I386;
#elif defined(__aarch64__) && defined(__AARCH64EL__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && defined(__ARMEL__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_ARM;
#elif defined(__mips__) && _MIPS_SIM == _ABIO32 && defined(__MIPSEL__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_MIPSEL;
#elif defined(__mips__) && _MIPS_SIM == _ABIO32 && defined(__MIPSEB__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_MIPS;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::uint32_t native_arch = AUDIT_ARCH_RISCV64;
#else
constexpr std::uint32_t native_arch = 0; // a CPU the table was not proven on: no jail
#endif

// AddressSanitizer's runtime makes calls of its own inside the calls that it intercepts
// (sigaltstack in accept, and more for its reports), which the jail would kill. Such a build
// never ships; it runs without the jail, and the release and target builds test the jail.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitizer_build = true;
#elif defined(__has_feature)
constexpr bool sanitizer_build = __has_feature(address_sanitizer);
#else
constexpr bool sanitizer_build = false;
#endif

// What the daemon and a worker may still do. A number exists only where the CPU has the call, so
// each is asked for by name. The C library decides which of two equivalent calls it makes: musl
// (the shipped build) and glibc (-DQUILLGATE_LIBC=glibc). On 32-bit x86 musl makes the direct
// socket calls that Linux has had there since 4.3; the old multiplexer, socketcall, which it
// falls back to on an older kernel, is refused like every call off the table.
constexpr int allowed_calls[] = {
    // A worker: its connection, most frequent first.
    __NR_recvfrom, // recv() on musl everywhere, and on glibc for x86-64 and arm64
#ifdef __NR_recv
    __NR_recv, // recv() on glibc for 32-bit ARM and MIPS, which have a call of its own
#endif
    __NR_sendto, // send(), likewise
#ifdef __NR_send
    __NR_send,
#endif
    __NR_shutdown, // the answer is whole: the worker stops sending, then drains the head
    __NR_close,    // the worker's copy of the listener, and its connection; the daemon's copy
    // A worker: its 4-second life.
    __NR_rt_sigaction, // SIGALRM back to its default action
    __NR_setitimer,    // alarm() on musl, and on glibc where the CPU has no alarm call
#ifdef __NR_alarm
    __NR_alarm, // alarm() on glibc for x86-64 and MIPS
#endif
    // The daemon: the next connection. Its fork is a clone, allowed below with one flag set.
#ifdef __NR_accept
    __NR_accept,
#else
    __NR_accept4, // 32-bit x86 has no accept call: musl's accept() is accept4 with no flags
#endif
    // Every process, to its end: exit, and the kernel's own calls to return from a signal
    // handler (a sanitizer's, in the test builds) and to go on after a stop.
    __NR_exit_group,
    __NR_exit,
    __NR_rt_sigreturn,
#ifdef __NR_sigreturn
    __NR_sigreturn, // 32-bit ARM and MIPS: a handler installed without SA_SIGINFO returns here
#endif
    __NR_restart_syscall,
};

// The daemon's fork (fork_worker) is a clone whose flags are the exit signal alone: a process of
// its own, with nothing shared and no namespace, thread or tracing flag. Any other flags kill.
// The kernel reads the flags from the low 32 bits of the first argument, which the kernel keeps
// as 64 bits: first in memory on a little-endian CPU, second on a big-endian one.
constexpr std::uint32_t clone_flags_at =
    offsetof(seccomp_data, args) +
    (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? sizeof(std::uint32_t) : 0);
constexpr std::uint32_t fork_flags = SIGCHLD;

constexpr std::size_t allowed_count = std::size(allowed_calls);
// Load the architecture, check it, load the number; one test per allowed call; the clone test
// (is it clone, load its flags, check them); kill; allow. A program must end in a return.
constexpr std::size_t program_len = 3 + allowed_count + 3 + 1 + 1;
// A jump skips at most 255 instructions.
static_assert(program_len < 256);

constexpr sock_filter statement(std::uint16_t code, std::uint32_t k)
{
    return {code, 0, 0, k};
}

constexpr sock_filter jump(std::uint16_t code, std::uint32_t k, std::size_t when_true,
                           std::size_t when_false)
{
    return {code, static_cast<std::uint8_t>(when_true), static_cast<std::uint8_t>(when_false), k};
}

constexpr std::array<sock_filter, program_len> make_program()
{
    std::array<sock_filter, program_len> program{};
    const std::size_t allow_at = program_len - 1;
    const std::size_t kill_at = program_len - 2;
    std::size_t at = 0;
    const auto emit = [&program, &at](sock_filter instruction) { program[at++] = instruction; };
    // A jump counts from the instruction after the one being emitted.
    const auto to = [&at](std::size_t target) { return target - at - 1; };

    emit(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    emit(jump(BPF_JMP | BPF_JEQ | BPF_K, native_arch, 0, to(kill_at)));
    emit(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (const int call : allowed_calls) {
        emit(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), to(allow_at), 0));
    }
    emit(jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, to(kill_at)));
    emit(statement(BPF_LD | BPF_W | BPF_ABS, clone_flags_at));
    emit(jump(BPF_JMP | BPF_JEQ | BPF_K, fork_flags, to(allow_at), to(kill_at)));
    // A kernel older than the whole-process kill reads this as killing the thread: the same, for a
    // process of one thread.
    emit(statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    emit(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return program;
}

constexpr std::array<sock_filter, program_len> jail_program = make_program();
static_assert(jail_program[program_len - 2].k == SECCOMP_RET_KILL_PROCESS);
static_assert(jail_program[program_len - 1].k == SECCOMP_RET_ALLOW);

} // namespace

std::span<const int> jail_allowed_calls()
{
    return allowed_calls;
}

bool enter_jail()
{
    // The CPU is known when compiling; cppcheck reads the code without its macros and sees 0.
    // cppcheck-suppress knownConditionTrueFalse
    if constexpr (native_arch == 0 || sanitizer_build) {
        return false;
    }
    // Without it, only a privileged process may install a filter; with it, no later exec could
    // gain privileges either (there is none to make, but the kernel asks).
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return false;
    }
    std::array<sock_filter, program_len> program = jail_program; // the kernel copies it
    sock_fprog filter{};
    filter.len = static_cast<unsigned short>(program.size());
    filter.filter = program.data();
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) == 0;
}
