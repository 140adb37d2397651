// The guests' flood: one process that opens many connections to the daemon on 127.0.0.1:80 and
// holds them, so that every worker slot is taken while the clients cost the machine one small
// process and their sockets, not a process each (BusyBox's nc would be one per client, and its
// memory would be counted against the daemon's).
//
//   hold_clients COUNT silent|half HOLD_MS
//
// Prints "ready" and waits for a line on standard input (the guest's init reads the free memory
// meanwhile, with this process already started), then opens COUNT connections one after another,
// sending nothing (silent) or half a request head (half) on each, and keeps them open until
// HOLD_MS milliseconds after that line. Then it looks at each without waiting and prints one line:
//
//   opened O held H closed C answered A
//
// held: still open, its worker waiting for the rest of the head; closed: ended by the daemon
// with no byte, as a connection past the cap is (or by a worker's alarm); answered: the daemon
// sent bytes, which it must never do before a head is whole. Each connect waits while the
// listener's queue is nearly full (its length in /proc/net/tcp): a SYN that a full queue drops is
// sent again only after a second, longer than a slow machine takes to fork a few workers, and a
// connect that still does not go through within two seconds is not opened. Exit status 0, 1 when a
// socket call fails for another reason, 2 on a usage error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// The most processes any cap allows, and more past it.
constexpr int most_connections = 1024;
constexpr std::string_view half_head = "GET /flood HTTP/1.1\r\nHost: flood.example\r\n";

long milliseconds_now()
{
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now); // cannot fail for this clock
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// How many connections wait in the queue of the listener on 0.0.0.0:80: in /proc/net/tcp, the
// receive queue of a listening socket (state 0A) is that count. 0 when it cannot be read.
unsigned listen_queue_len()
{
    std::FILE* table = std::fopen("/proc/net/tcp", "re");
    if (table == nullptr) {
        return 0;
    }
    char line[256];
    unsigned waiting = 0;
    while (std::fgets(line, sizeof line, table) != nullptr) {
        char local[64];
        char state[8];
        unsigned long sent = 0;
        unsigned long queued = 0;
        if (std::sscanf(line, " %*s %63s %*s %7s %lx:%lx", local, state, &sent, &queued) == 4 &&
            std::strcmp(local, "00000000:0050") == 0 && std::strcmp(state, "0A") == 0) {
            waiting = static_cast<unsigned>(queued);
            break;
        }
    }
    (void)std::fclose(table); // read only
    return waiting;
}

// A connected socket, -1 when the connect timed out, -2 when a call failed otherwise.
int open_connection(bool send_half)
{
    const int connection_fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connection_fd < 0) {
        std::perror("hold_clients: socket");
        return -2;
    }
    // The listener's backlog is 16.
    const long queue_wait_until = milliseconds_now() + 2000;
    while (listen_queue_len() >= 12 && milliseconds_now() < queue_wait_until) {
        (void)usleep(2000); // a wait, which a signal may cut short
    }
    const timeval limit{2, 0};
    (void)setsockopt(connection_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit); // bounds it
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(80);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(connection_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const bool timed_out = errno == EINPROGRESS || errno == EAGAIN;
        if (!timed_out) {
            std::perror("hold_clients: connect");
        }
        (void)close(connection_fd); // never used
        return timed_out ? -1 : -2;
    }
    if (send_half) {
        // A connection past the cap may be closed already: the look at the end counts it so.
        (void)send(connection_fd, half_head.data(), half_head.size(), MSG_NOSIGNAL);
    }
    return connection_fd;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        (void)std::fputs("usage: hold_clients COUNT silent|half HOLD_MS\n", stderr);
        return 2;
    }
    const int count = std::atoi(argv[1]);
    const std::string_view kind = argv[2];
    const long hold_ms = std::atol(argv[3]);
    if (count < 1 || count > most_connections || (kind != "silent" && kind != "half") ||
        hold_ms < 1) {
        (void)std::fputs("hold_clients: COUNT from 1 to 1024, silent or half, HOLD_MS > 0\n",
                         stderr);
        return 2;
    }
    (void)std::puts("ready");
    (void)std::fflush(stdout); // the init waits for this line before it lets the flood go
    char go[16];
    if (std::fgets(go, sizeof go, stdin) == nullptr) {
        (void)std::fputs("hold_clients: no line on standard input to start with\n", stderr);
        return 2;
    }
    const long until = milliseconds_now() + hold_ms;

    int connection_fds[most_connections];
    int opened = 0;
    for (int i = 0; i < count; ++i) {
        const int connection_fd = open_connection(kind == "half");
        if (connection_fd == -2) {
            return 1;
        }
        if (connection_fd >= 0) {
            connection_fds[opened] = connection_fd;
            ++opened;
        }
    }
    while (milliseconds_now() < until) {
        (void)usleep(10000); // a wait, which a signal may cut short
    }

    int held = 0;
    int closed = 0;
    int answered = 0;
    for (int i = 0; i < opened; ++i) {
        char byte = 0;
        const ssize_t got = recv(connection_fds[i], &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        if (got > 0) {
            ++answered;
        } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            ++held;
        } else {
            ++closed;
        }
    }
    (void)std::printf("opened %d held %d closed %d answered %d\n", opened, held, closed, answered);
    return 0; // the connections close as the process ends
}
