// What the start helper's files share beside the pure parts in start.h: its one line on standard
// error (start/run_unprivileged.cpp), and the supervising mode (start/supervise.cpp).
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string_view>

/// Writes "run-unprivileged: " and `parts` as one line on standard error, in one call.
void say(std::initializer_list<std::string_view> parts);

/// Says `parts`, then ends the process with status 1.
[[noreturn]] void refuse(std::initializer_list<std::string_view> parts);

/// fork(), for a program of one thread whose child only makes system calls
/// (start/fork_by_hand.cpp).
[[nodiscard]] pid_t fork_by_hand();

/// How long the supervisor waits, once a stop is asked (TERM, INT or QUIT) or once the daemon has
/// ended, before it kills what is left of the daemon with SIGKILL: longer than a worker's 4 s, so
/// that no worker that serves a client is cut short. A service manager's own timeout for a stop
/// must be longer.
inline constexpr unsigned supervise_grace_seconds = 5;

/// The supervising mode, once the helper has given itself the user's ids and its capability:
/// made a child subreaper beforehand (PR_SET_CHILD_SUBREAPER), it runs `program_arguments`
/// (the program first), which must detach as the daemon does (a fork, setsid, a fork), adopts
/// the daemon it leaves, drops its own capabilities, passes TERM, INT, HUP and QUIT on, and
/// ends once nothing of the daemon is left: with the daemon's status (128 + N for signal N, 0
/// after a TERM it passed on), or 1 when no daemon was left. It never starts anything again.
[[noreturn]] void supervise(char* const* program_arguments);
