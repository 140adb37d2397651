/* The floor of the process-per-connection design, a measuring instrument for the benchmark: it
 * listens on port 80 with quillgate's backlog, forks one process per connection, reads up to the
 * blank line, sends one fixed 301 and exits. It parses nothing and does not detach. A floor is
 * built in its cheapest form: bench/run compiles it with quillgate's compiler and release flags,
 * linked statically, on musl and on glibc, and holds quillgate to the cheaper of the two.
 * Usage: fork_reference LOCATION */
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: fork_reference LOCATION\n");
        return 2;
    }
    static char response[1024];
    const int response_len = snprintf(response, sizeof response,
                                      "HTTP/1.1 301 Moved Permanently\r\nLocation: %s\r\n"
                                      "Content-Length: 0\r\nConnection: close\r\n\r\n",
                                      argv[1]);
    if (response_len <= 0 || (size_t)response_len >= sizeof response) {
        fprintf(stderr, "fork_reference: location too long\n");
        return 2;
    }
    const int listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    const int reuse = 1;
    (void)setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(80);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (listen_fd < 0 || bind(listen_fd, (struct sockaddr*)&address, sizeof address) < 0 ||
        listen(listen_fd, 16) < 0) {
        perror("fork_reference: listen on port 80");
        return 1;
    }
    (void)signal(SIGCHLD, SIG_IGN);
    for (;;) {
        const int fd = accept(listen_fd, NULL, NULL);
        if (fd < 0) {
            continue;
        }
        if (fork() == 0) {
            char head[2048];
            size_t count = 0;
            for (;;) {
                const ssize_t got = recv(fd, head + count, sizeof head - 1 - count, 0);
                if (got <= 0) {
                    break;
                }
                count += (size_t)got;
                head[count] = '\0';
                if (strstr(head, "\r\n\r\n") != NULL || count == sizeof head - 1) {
                    break;
                }
            }
            (void)send(fd, response, (size_t)response_len, 0);
            _exit(0);
        }
        (void)close(fd);
    }
}
