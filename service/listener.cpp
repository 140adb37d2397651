// The listener on TCP port 80 and the accept loop that hands each connection to a worker.
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "service.h"

namespace {

constexpr int listen_port = 80;
constexpr int listen_backlog = 16;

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

void accept_connections(int listen_fd, int target_port)
{
    for (;;) {
        // A failed accept concerns one client that has gone, or a passing shortage: try again.
        const int connection_fd = accept(listen_fd, nullptr, nullptr);
        if (connection_fd < 0) {
            continue;
        }
        // The daemon holds nothing about a connection: the worker owns it from here, and a
        // connection that gets no worker is closed unanswered, the client free to try again.
        if (fork_worker() == 0) {
            run_worker(listen_fd, connection_fd, target_port);
        }
        (void)close(connection_fd); // the worker holds its own copy
    }
}
