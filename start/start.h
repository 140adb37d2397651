// The unprivileged start's pure parts: its command line, and a user's ids in a line of
// /etc/passwd. No system calls here: start/run_unprivileged.cpp makes them.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

/// The start helper's own name, at the head of each of its messages.
inline constexpr std::string_view start_helper_name = "run-unprivileged";

/// The most processes that RLIMIT_NPROC may be asked for: the most pids Linux has
/// (PID_MAX_LIMIT on a 64-bit kernel). The service scripts take TASKS_MAX up to the same.
inline constexpr unsigned long nproc_most = 4194304;

/// The most a user or group id may be: (uid_t)-1 means "unchanged" to setresuid and setresgid.
inline constexpr unsigned long id_most = 4294967294;

/// The bytes of an /etc/passwd line that the helper reads (terminator included): a user's
/// name, password, uid and gid come first in their line, and the rest of a longer line is
/// dropped unread.
inline constexpr std::size_t passwd_line_size = 1024;

enum class start_error {
    none,
    usage,         // fewer than a user and a program, an empty user, an option twice, or
                   // another option than --supervise and --nproc=N
    nproc_invalid, // --nproc= not followed by a whole number from 1 to nproc_most
};

/// What the command line `run-unprivileged [--supervise] [--nproc=N] USER PROGRAM [ARGUMENT...]`
/// asks for, the two options in either order. When `error` is start_error::none: `supervise`
/// says whether the helper stays to supervise the daemon that PROGRAM leaves, `user` names the
/// user, `nproc` is N (0 when RLIMIT_NPROC is to be left alone), and the program and its
/// arguments begin at `program_index`.
struct start_request {
    start_error error;
    bool supervise;
    const char* user;
    unsigned long nproc;
    std::size_t program_index;
};

/// Reads the helper's command line, `arguments` being main's argv without its terminating null
/// (arguments[0] is the helper itself). Cannot fail: a line it does not take gives an error.
[[nodiscard]] start_request read_start_request(std::span<const char* const> arguments);

/// A user's ids as its /etc/passwd line gives them.
struct passwd_ids {
    bool user_found; // the line is the user's
    bool valid;      // ...and holds a uid and a gid, each a whole number up to id_most
    unsigned long uid;
    unsigned long gid;
};

/// Reads `line` ("name:password:uid:gid:gecos:home:shell", without its line feed) for the user
/// `user`. A line cut short before the colon after its gid is not valid, so that a number cut
/// by the end of passwd_line_size is never taken. Cannot fail.
[[nodiscard]] passwd_ids read_passwd_line(std::string_view line, std::string_view user);
