// The connection worker: read the head, answer with the redirect, close, end.
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <span>

#include "redirect.h"
#include "service.h"

namespace {

// Bounds the worker's whole life, so a silent or slow client holds nothing for long.
constexpr unsigned worker_life_seconds = 4;

// Reads until the blank line that ends the head has come, the buffer is full, or the client
// stops sending. The text always ends in a zero byte; a zero byte from the client ends it too.
void read_request_head(int connection_fd, std::span<char, request_head_size> request_head)
{
    std::size_t count = 0;
    for (;;) {
        const ssize_t received =
            recv(connection_fd, request_head.data() + count, request_head.size() - 1 - count, 0);
        if (received <= 0) {
            break;
        }
        count += static_cast<std::size_t>(received);
        request_head[count] = '\0';
        if (holds_blank_line(request_head) || count == request_head.size() - 1) {
            break;
        }
    }
    request_head[count] = '\0';
}

// Closing a socket that still holds unread bytes (a head longer than the buffer) makes the
// kernel send a reset, on which many clients drop the response they already have. So the
// worker stops sending, drains until the client closes, and only then closes (RFC 9112,
// section 9.6). The alarm still bounds the wait. The head's buffer is free by now.
void close_in_stages(int connection_fd, std::span<char, request_head_size> drain_buffer)
{
    (void)shutdown(connection_fd, SHUT_WR); // a client already gone is no concern here
    while (recv(connection_fd, drain_buffer.data(), drain_buffer.size(), 0) > 0) {
    }
    (void)close(connection_fd); // the process ends next; nothing is left to report to
}

} // namespace

void run_worker(int listen_fd, int connection_fd, int target_port)
{
    (void)close(listen_fd); // only the daemon accepts
    (void)signal(SIGALRM, SIG_DFL);
    (void)alarm(worker_life_seconds);

    char request_head[request_head_size];
    read_request_head(connection_fd, request_head);
    char redirect_host[redirect_host_size];
    char redirect_path[redirect_path_size];
    extract_target(request_head, redirect_host, redirect_path);
    char response_text[response_text_size];
    const std::size_t response_len =
        format_response(response_text, redirect_host, redirect_path, target_port);

    // One call, never resent: with SIGPIPE at its default, a client that has gone ends the
    // worker here, and the kernel closes the connection.
    (void)send(connection_fd, response_text, response_len, 0);
    close_in_stages(connection_fd, request_head);
    _exit(0);
}
