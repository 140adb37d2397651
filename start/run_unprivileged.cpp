// The unprivileged start: run as root by the service scripts, it holds the program it starts
// (the daemon) to RLIMIT_NPROC when asked, gives it a user's ids and no group besides, keeps
// CAP_NET_BIND_SERVICE alone (permitted, effective, inheritable, ambient and bounding sets), sets
// no_new_privs, and executes it. What it cannot do exactly it refuses, on standard error and
// with status 1; it never runs the program as root. The daemon itself changes no identity. With
// --supervise it runs the program instead, and stays to supervise the daemon that the program
// leaves, for a service manager (start/supervise.cpp).
//
// Usage: run-unprivileged [--supervise] [--nproc=N] USER PROGRAM [ARGUMENT...]
//
// The steps follow capabilities(7): the limit first, while root may still raise it; the groups,
// then the gid; the bounding set emptied but for the one capability while CAP_SETPCAP is in
// effect; the uid last, with PR_SET_KEEPCAPS so that the permitted set outlives it; then the
// sets reduced to CAP_NET_BIND_SERVICE, which the ambient set carries across execve into a
// program without file capabilities (Linux 4.3 or later).
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>

#include "helper.h"
#include "start.h"

namespace {

// The text of `number`, written at the end of `digits`.
std::string_view decimal(unsigned long number, std::span<char, 24> digits)
{
    std::size_t first = digits.size();
    do {
        digits[--first] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0 && first > 0);
    return {digits.data() + first, digits.size() - first};
}

// The user's line of /etc/passwd, read in chunks. Of a line longer than passwd_line_size - 1
// bytes, only its beginning is kept: the name and the ids come first, and a line cut before
// the colon after its gid is not valid (read_passwd_line).
passwd_ids find_user(const char* user)
{
    const int passwd_fd = open("/etc/passwd", O_RDONLY | O_CLOEXEC);
    if (passwd_fd < 0) {
        const int error = errno;
        refuse({"cannot read /etc/passwd: ", std::strerror(error)});
    }
    char chunk[4096];
    char line[passwd_line_size];
    std::size_t line_len = 0;
    for (;;) {
        const ssize_t got = read(passwd_fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            const int error = errno;
            refuse({"cannot read /etc/passwd: ", std::strerror(error)});
        }
        // At the end, a last line without its line feed counts too.
        const std::size_t count = got > 0 ? static_cast<std::size_t>(got) : 1;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = got > 0 ? chunk[i] : '\n';
            if (c != '\n') {
                if (line_len < sizeof line - 1) {
                    line[line_len++] = c;
                }
                continue;
            }
            const passwd_ids ids = read_passwd_line({line, line_len}, user);
            line_len = 0;
            if (ids.user_found) {
                (void)close(passwd_fd); // read only; nothing to lose
                return ids;
            }
        }
        if (got == 0) {
            (void)close(passwd_fd);
            return {false, false, 0, 0};
        }
    }
}

// Empties the bounding set but for CAP_NET_BIND_SERVICE, up to the kernel's last capability
// (PR_CAPBSET_READ refuses the first number past it).
void bound_to_net_bind_service()
{
    for (unsigned long capability = 0; capability < 64; ++capability) {
        const int held = prctl(PR_CAPBSET_READ, capability, 0, 0, 0);
        if (held < 0 && errno == EINVAL && capability > CAP_NET_BIND_SERVICE) {
            return;
        }
        if (held < 0) {
            const int error = errno;
            refuse({"cannot read the bounding set: ", std::strerror(error)});
        }
        if (capability == CAP_NET_BIND_SERVICE) {
            if (held == 0) {
                refuse({"CAP_NET_BIND_SERVICE is not in the bounding set: the program could not "
                        "bind port 80"});
            }
            continue;
        }
        if (held == 1 && prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
            const int error = errno;
            refuse({"cannot empty the bounding set: ", std::strerror(error)});
        }
    }
}

// The permitted, effective and inheritable sets: CAP_NET_BIND_SERVICE alone. Then the ambient
// set, which takes only what the permitted and inheritable sets both hold.
void keep_net_bind_service()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    constexpr unsigned bit = 1U << CAP_NET_BIND_SERVICE;
    static_assert(CAP_NET_BIND_SERVICE < 32, "in the first word of each set");
    sets[0] = {bit, bit, bit};
    if (syscall(SYS_capset, &header, sets) != 0) {
        const int error = errno;
        refuse({"cannot keep CAP_NET_BIND_SERVICE alone: capset: ", std::strerror(error)});
    }
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 ||
        prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_BIND_SERVICE, 0, 0) != 0) {
        const int error = errno;
        refuse({"cannot make CAP_NET_BIND_SERVICE ambient: ", std::strerror(error),
                error == EINVAL ? " (ambient capabilities need Linux 4.3 or later)" : ""});
    }
}

} // namespace

void say(std::initializer_list<std::string_view> parts)
{
    constexpr std::size_t pieces_most = 10;
    iovec pieces[pieces_most];
    std::size_t count = 0;
    const std::string_view head[] = {start_helper_name, ": "};
    for (const std::string_view text : head) {
        pieces[count++] = {const_cast<char*>(text.data()), text.size()};
    }
    for (const std::string_view text : parts) {
        if (count < pieces_most - 1) {
            pieces[count++] = {const_cast<char*>(text.data()), text.size()};
        }
    }
    pieces[count++] = {const_cast<char*>("\n"), 1};
    (void)writev(STDERR_FILENO, pieces, static_cast<int>(count)); // nowhere else to say it
}

void refuse(std::initializer_list<std::string_view> parts)
{
    say(parts);
    _exit(1);
}

int main(int argc, char** argv)
{
    const char* const* const arguments = argv;
    const start_request request =
        read_start_request({arguments, static_cast<std::size_t>(argc > 0 ? argc : 0)});
    char digits[24];
    switch (request.error) {
    case start_error::none:
        break;
    case start_error::usage:
        refuse({"usage: ", start_helper_name,
                " [--supervise] [--nproc=N] USER PROGRAM [ARGUMENT...]"});
    case start_error::nproc_invalid:
        refuse({"--nproc= takes a whole number from 1 to ", decimal(nproc_most, digits)});
    }
    if (geteuid() != 0) {
        refuse({"not started: it must be run as root, to take the ids of ", request.user});
    }
    const passwd_ids ids = find_user(request.user);
    if (!ids.user_found) {
        refuse({"not started: there is no user ", request.user, " in /etc/passwd"});
    }
    if (!ids.valid) {
        refuse({"not started: the line of ", request.user,
                " in /etc/passwd holds no valid uid and gid"});
    }
    if (ids.uid == 0 || ids.gid == 0) {
        refuse({"not started: the user ", request.user,
                " has root's uid or gid, and would keep root's privileges"});
    }

    // Before anything runs: a supervisor that the orphans of the program's start do not reach
    // could not follow the daemon, and would leave it running untracked.
    if (request.supervise && prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        const int error = errno;
        refuse({"not started: it cannot supervise the daemon: PR_SET_CHILD_SUBREAPER: ",
                std::strerror(error),
                error == EINVAL ? " (Linux 3.4 and later have it; qemu-user has not)" : ""});
    }
    // RLIMIT_NPROC counts every process of the user: a supervisor takes the user's ids, and so
    // one slot more, that the daemon and its workers keep the N that they are given.
    const unsigned long nproc =
        request.supervise && request.nproc != 0 ? request.nproc + 1 : request.nproc;
    if (nproc != 0) {
        const rlimit limit{static_cast<rlim_t>(nproc), static_cast<rlim_t>(nproc)};
        if (setrlimit(RLIMIT_NPROC, &limit) != 0) {
            const int error = errno;
            refuse({"cannot set RLIMIT_NPROC to ", decimal(nproc, digits), ": ",
                    std::strerror(error)});
        }
    }
    const auto uid = static_cast<uid_t>(ids.uid);
    const auto gid = static_cast<gid_t>(ids.gid);
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0) {
        const int error = errno;
        refuse({"cannot take the group of ", request.user, ": ", std::strerror(error)});
    }
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) {
        const int error = errno;
        refuse({"cannot keep capabilities across the change of user: ", std::strerror(error)});
    }
    bound_to_net_bind_service();
    if (setresuid(uid, uid, uid) != 0) {
        const int error = errno;
        refuse({"cannot take the uid of ", request.user, ": ", std::strerror(error)});
    }
    keep_net_bind_service();
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        const int error = errno;
        refuse({"cannot set no_new_privs: ", std::strerror(error)});
    }
    if (request.supervise) {
        supervise(argv + request.program_index);
    }
    const char* const program = argv[request.program_index];
    execv(program, argv + request.program_index);
    const int error = errno;
    refuse({"cannot run ", program, ": ", std::strerror(error)});
}
