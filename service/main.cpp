// The program's entry: read the HTTPS port, detach, listen, serve.
#include <cstdlib>

#include "redirect.h"
#include "service.h"

namespace {

// Taken as unsigned, 0 and negative values wrap above the range: one comparison checks both ends.
constexpr bool is_port(int value)
{
    return static_cast<unsigned>(value) - 1U <= 65534U;
}
static_assert(is_port(1) && is_port(443) && is_port(65535));
static_assert(!is_port(0) && !is_port(-5) && !is_port(65536) && !is_port(-2147483647 - 1));

} // namespace

int read_target_port(int argc, char** argv)
{
    if (argc < 2) {
        return default_target_port;
    }
    // atoi, not strtol: "444xyz" is 444 and garbage is 0, which then falls back to 443.
    const int value = std::atoi(argv[1]); // NOLINT(cert-err34-c)
    return is_port(value) ? value : default_target_port;
}

int main(int argc, char** argv)
{
    const int target_port = read_target_port(argc, argv);
    detach();
    const int listen_fd = open_listener();
    if (listen_fd < 0) {
        return 1;
    }
    // From here on neither the daemon nor a worker opens, runs or connects anything. A kernel
    // that refuses the jail changes no answer, so the daemon goes on without it.
    (void)enter_jail();
    accept_connections(listen_fd, target_port);
}
