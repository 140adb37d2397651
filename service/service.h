// The stages of the process: detaching, the listener, the accept loop and the connection worker.
#pragma once

#include <sys/types.h>

#include <span>

/// Every log line begins with this name and a colon.
inline constexpr const char* program_name = "quillgate";

/// Reads the HTTPS port from the command line: the first argument as `atoi` reads it when that
/// is 1 to 65535, otherwise `default_target_port` (redirect.h). Further arguments are ignored.
[[nodiscard]] int read_target_port(int argc, char** argv);

/// Detaches from the invoking terminal and session: the invoker and an intermediate process end
/// with status 0 and only the daemon returns, in a session of its own that it does not lead,
/// with "/" as its directory, its standard streams on /dev/null and ended workers reaped by the
/// kernel.
void detach();

/// Opens the listener on TCP port 80 of every IPv4 interface. On failure logs why at LOG_ERR
/// and returns -1.
[[nodiscard]] int open_listener();

/// Forks a connection worker: returns 0 in the worker, its pid in the daemon, -1 on failure.
[[nodiscard]] pid_t fork_worker();

/// Confines this process and every process it forks from now on (seccomp): only the calls that
/// the daemon and a worker make once the listener is open are allowed (jail_allowed_calls(), and
/// the daemon's fork, a clone with SIGCHLD alone); any other call kills the process. Returns
/// whether the kernel took the filter; an old kernel or an emulator refuses it, and nothing else
/// changes.
[[nodiscard]] bool enter_jail();

/// The numbers of the calls that the jail allows whatever their arguments, on the CPU built for.
[[nodiscard]] std::span<const int> jail_allowed_calls();

/// The accept loop: accepts connections for ever, each served by a worker process of its own.
[[noreturn]] void accept_connections(int listen_fd, int target_port);

/// The worker: answers the connection with the redirect and ends, within 4 seconds.
[[noreturn]] void run_worker(int listen_fd, int connection_fd, int target_port);
