// The jail: once the listener is open, the daemon and every worker it forks lose the system calls
// that an intruder in a worker would need. A seccomp filter, as a classic BPF program.
//
// Every worker parses bytes from anyone on the internet. After the listener is open, the daemon
// only accepts, forks and closes, and a worker only reads, writes, shuts down, closes, sets its
// alarm and exits (`qemu-<cpu> -d strace` lists the calls on each target). So the filter refuses
// the families below and allows the rest; a list of what is refused holds on every CPU, where an
// allowlist could only be proven on the CPUs at hand. A refused call kills the whole process at
// once: an intruder gets no second try, and no answer changes, since no answer needs these calls.
//
//   running programs        execve, execveat
//   opening files           open*, creat, *link*, rename*, mknod*, mkdir*, truncate*
//   new sockets             socket, socketpair, socketcall, connect, bind, listen
//   other processes         ptrace, process_vm_*, kill and its kin, pidfd_*
//   identity and the system setuid and its kin, capset, mount and its kin, chroot, pivot_root,
//                           unshare, setns, reboot, kexec_*, swapon, swapoff
//   executable memory       mmap, mmap2, mprotect, pkey_mprotect with PROT_EXEC; personality,
//                           whose READ_IMPLIES_EXEC would make every readable mapping executable
//   the kernel's side doors io_uring_*, bpf, userfaultfd, perf_event_open, add_key, request_key,
//                           keyctl, init_module, finit_module, delete_module
#include <asm/unistd.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "service.h"

namespace {

// The architecture whose numbers the list below holds; the filter kills a call made through any
// other entry into the kernel (a 32-bit one on a 64-bit CPU), whose numbers mean other calls.
#if defined(__x86_64__) && !defined(__ILP32__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__) && defined(__AARCH64EL__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && defined(__ARMEL__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_ARM;
#elif defined(__mips__) && _MIPS_SIM == _ABIO32 && defined(__MIPSEL__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_MIPSEL;
#elif defined(__mips__) && _MIPS_SIM == _ABIO32 && defined(__MIPSEB__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_MIPS;
#else
constexpr std::uint32_t native_arch = 0; // a CPU the list was not checked on: no jail
#endif

// Each number exists only where the CPU has the call, so each is asked for by name.
constexpr int refused_calls[] = {
// running programs
#ifdef __NR_execve
    __NR_execve,
#endif
#ifdef __NR_execveat
    __NR_execveat,
#endif
// opening or creating files
#ifdef __NR_open
    __NR_open,
#endif
#ifdef __NR_openat
    __NR_openat,
#endif
#ifdef __NR_openat2
    __NR_openat2,
#endif
#ifdef __NR_open_by_handle_at
    __NR_open_by_handle_at,
#endif
#ifdef __NR_creat
    __NR_creat,
#endif
#ifdef __NR_link
    __NR_link,
#endif
#ifdef __NR_linkat
    __NR_linkat,
#endif
#ifdef __NR_symlink
    __NR_symlink,
#endif
#ifdef __NR_symlinkat
    __NR_symlinkat,
#endif
#ifdef __NR_unlink
    __NR_unlink,
#endif
#ifdef __NR_unlinkat
    __NR_unlinkat,
#endif
#ifdef __NR_readlink
    __NR_readlink,
#endif
#ifdef __NR_readlinkat
    __NR_readlinkat,
#endif
#ifdef __NR_rename
    __NR_rename,
#endif
#ifdef __NR_renameat
    __NR_renameat,
#endif
#ifdef __NR_renameat2
    __NR_renameat2,
#endif
#ifdef __NR_mknod
    __NR_mknod,
#endif
#ifdef __NR_mknodat
    __NR_mknodat,
#endif
#ifdef __NR_mkdir
    __NR_mkdir,
#endif
#ifdef __NR_mkdirat
    __NR_mkdirat,
#endif
#ifdef __NR_truncate
    __NR_truncate,
#endif
#ifdef __NR_truncate64
    __NR_truncate64,
#endif
#ifdef __NR_ftruncate
    __NR_ftruncate,
#endif
#ifdef __NR_ftruncate64
    __NR_ftruncate64,
#endif
// new sockets or connections
#ifdef __NR_socket
    __NR_socket,
#endif
#ifdef __NR_socketpair
    __NR_socketpair,
#endif
#ifdef __NR_socketcall
    __NR_socketcall, // the old multiplexer, which would reach socket and connect by another door
#endif
#ifdef __NR_connect
    __NR_connect,
#endif
#ifdef __NR_bind
    __NR_bind,
#endif
#ifdef __NR_listen
    __NR_listen,
#endif
// other processes
#ifdef __NR_ptrace
    __NR_ptrace,
#endif
#ifdef __NR_process_vm_readv
    __NR_process_vm_readv,
#endif
#ifdef __NR_process_vm_writev
    __NR_process_vm_writev,
#endif
#ifdef __NR_kill
    __NR_kill,
#endif
#ifdef __NR_tkill
    __NR_tkill,
#endif
#ifdef __NR_tgkill
    __NR_tgkill,
#endif
#ifdef __NR_rt_sigqueueinfo
    __NR_rt_sigqueueinfo,
#endif
#ifdef __NR_rt_tgsigqueueinfo
    __NR_rt_tgsigqueueinfo,
#endif
#ifdef __NR_pidfd_open
    __NR_pidfd_open,
#endif
#ifdef __NR_pidfd_getfd
    __NR_pidfd_getfd,
#endif
#ifdef __NR_pidfd_send_signal
    __NR_pidfd_send_signal,
#endif
// identity and the system
#ifdef __NR_setuid
    __NR_setuid,
#endif
#ifdef __NR_setgid
    __NR_setgid,
#endif
#ifdef __NR_setreuid
    __NR_setreuid,
#endif
#ifdef __NR_setregid
    __NR_setregid,
#endif
#ifdef __NR_setresuid
    __NR_setresuid,
#endif
#ifdef __NR_setresgid
    __NR_setresgid,
#endif
#ifdef __NR_setfsuid
    __NR_setfsuid,
#endif
#ifdef __NR_setfsgid
    __NR_setfsgid,
#endif
#ifdef __NR_setgroups
    __NR_setgroups,
#endif
#ifdef __NR_setuid32
    __NR_setuid32,
#endif
#ifdef __NR_setgid32
    __NR_setgid32,
#endif
#ifdef __NR_setreuid32
    __NR_setreuid32,
#endif
#ifdef __NR_setregid32
    __NR_setregid32,
#endif
#ifdef __NR_setresuid32
    __NR_setresuid32,
#endif
#ifdef __NR_setresgid32
    __NR_setresgid32,
#endif
#ifdef __NR_setfsuid32
    __NR_setfsuid32,
#endif
#ifdef __NR_setfsgid32
    __NR_setfsgid32,
#endif
#ifdef __NR_setgroups32
    __NR_setgroups32,
#endif
#ifdef __NR_capset
    __NR_capset,
#endif
#ifdef __NR_mount
    __NR_mount,
#endif
#ifdef __NR_umount
    __NR_umount,
#endif
#ifdef __NR_umount2
    __NR_umount2,
#endif
#ifdef __NR_fsopen
    __NR_fsopen,
#endif
#ifdef __NR_fsmount
    __NR_fsmount,
#endif
#ifdef __NR_move_mount
    __NR_move_mount,
#endif
#ifdef __NR_open_tree
    __NR_open_tree,
#endif
#ifdef __NR_chroot
    __NR_chroot,
#endif
#ifdef __NR_pivot_root
    __NR_pivot_root,
#endif
#ifdef __NR_unshare
    __NR_unshare,
#endif
#ifdef __NR_setns
    __NR_setns,
#endif
#ifdef __NR_reboot
    __NR_reboot,
#endif
#ifdef __NR_kexec_load
    __NR_kexec_load,
#endif
#ifdef __NR_kexec_file_load
    __NR_kexec_file_load,
#endif
#ifdef __NR_swapon
    __NR_swapon,
#endif
#ifdef __NR_swapoff
    __NR_swapoff,
#endif
// executable memory: personality whole; mmap and mprotect below, by their arguments
#ifdef __NR_personality
    __NR_personality,
#endif
// the kernel's side doors, which can do all of the above another way
#ifdef __NR_io_uring_setup
    __NR_io_uring_setup,
#endif
#ifdef __NR_io_uring_enter
    __NR_io_uring_enter,
#endif
#ifdef __NR_io_uring_register
    __NR_io_uring_register,
#endif
#ifdef __NR_bpf
    __NR_bpf,
#endif
#ifdef __NR_userfaultfd
    __NR_userfaultfd,
#endif
#ifdef __NR_perf_event_open
    __NR_perf_event_open,
#endif
#ifdef __NR_add_key
    __NR_add_key,
#endif
#ifdef __NR_request_key
    __NR_request_key,
#endif
#ifdef __NR_keyctl
    __NR_keyctl,
#endif
#ifdef __NR_init_module
    __NR_init_module,
#endif
#ifdef __NR_finit_module
    __NR_finit_module,
#endif
#ifdef __NR_delete_module
    __NR_delete_module,
#endif
};

// The calls that map or protect memory: refused only when the protection asked for, their third
// argument, holds PROT_EXEC.
constexpr int protection_calls[] = {
#ifdef __NR_mmap
    __NR_mmap,
#endif
#ifdef __NR_mmap2
    __NR_mmap2,
#endif
#ifdef __NR_mprotect
    __NR_mprotect,
#endif
#ifdef __NR_pkey_mprotect
    __NR_pkey_mprotect,
#endif
};

// The kernel stores each argument as 64 bits; a protection fits the low half, which comes first
// in memory on a little-endian CPU and second on a big-endian one.
constexpr std::uint32_t protection_offset =
    offsetof(seccomp_data, args) + 2 * sizeof(std::uint64_t) +
    (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? sizeof(std::uint32_t) : 0);

// On x86-64 the x32 calls share the entry and the architecture, with this bit in their number.
#ifdef __X32_SYSCALL_BIT
constexpr std::uint32_t x32_bit = __X32_SYSCALL_BIT;
#else
constexpr std::uint32_t x32_bit = 0;
#endif
#ifdef __x86_64__
static_assert(x32_bit != 0, "the x32 calls would pass the list");
#endif

constexpr std::size_t refused_count = std::size(refused_calls);
constexpr std::size_t protection_count = std::size(protection_calls);
// Load the architecture, check it, load the number, [check the x32 bit], one test per refused
// call and per protection call, allow; then the protection test, allow; kill.
constexpr std::size_t program_len =
    3 + (x32_bit != 0 ? 1 : 0) + refused_count + protection_count + 1 + 3 + 1;
// A jump skips at most 255 instructions, and every test jumps to the kill at the end.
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
    const std::size_t kill_at = program_len - 1;
    const std::size_t protection_test_at = program_len - 4;
    std::size_t at = 0;
    const auto emit = [&program, &at](sock_filter instruction) { program[at++] = instruction; };
    // A jump counts from the instruction after the one being emitted.
    const auto to = [&at](std::size_t target) { return target - at - 1; };

    emit(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    emit(jump(BPF_JMP | BPF_JEQ | BPF_K, native_arch, 0, to(kill_at)));
    emit(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    if (x32_bit != 0) {
        emit(jump(BPF_JMP | BPF_JGE | BPF_K, x32_bit, to(kill_at), 0));
    }
    for (const int call : refused_calls) {
        emit(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), to(kill_at), 0));
    }
    for (const int call : protection_calls) {
        emit(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call),
                  to(protection_test_at), 0));
    }
    emit(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    emit(statement(BPF_LD | BPF_W | BPF_ABS, protection_offset));
    emit(jump(BPF_JMP | BPF_JSET | BPF_K, PROT_EXEC, to(kill_at), 0));
    emit(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    // A kernel older than the whole-process kill reads this as killing the thread: the same, for a
    // process of one thread.
    emit(statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    return program;
}

constexpr std::array<sock_filter, program_len> jail_program = make_program();
static_assert(jail_program.back().k == SECCOMP_RET_KILL_PROCESS);

} // namespace

bool enter_jail()
{
    // The CPU is known when compiling; cppcheck reads the code without its macros and sees 0.
    // cppcheck-suppress knownConditionTrueFalse
    if constexpr (native_arch == 0) {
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
