// Formatting the one response the system sends: a permanent redirect to the same place over HTTPS.
#include <algorithm>
#include <cstdio>
#include <string_view>

#include "redirect.h"

namespace {

constexpr std::size_t port_digits_max = 5; // 65535
// Put before a path such as "*" so that it can never run on from the host.
constexpr std::string_view path_separator = "/";

constexpr char default_port_form[] = "HTTP/1.1 301 Moved Permanently\r\n"
                                     "Location: https://%s%s%s\r\n"
                                     "Content-Length: 0\r\n"
                                     "Cache-Control: no-store\r\n"
                                     "Connection: close\r\n"
                                     "\r\n";
constexpr char other_port_form[] = "HTTP/1.1 301 Moved Permanently\r\n"
                                   "Location: https://%s:%d%s%s\r\n"
                                   "Content-Length: 0\r\n"
                                   "Cache-Control: no-store\r\n"
                                   "Connection: close\r\n"
                                   "\r\n";

// The characters a form puts out itself: everything but its two-character conversions.
constexpr std::size_t fixed_len(std::string_view form)
{
    std::size_t len = 0;
    for (std::size_t at = 0; at < form.size(); ++at) {
        if (form[at] == '%') {
            ++at;
        } else {
            ++len;
        }
    }
    return len;
}

constexpr std::size_t longest_response_len = fixed_len(other_port_form) + (redirect_host_size - 1) +
                                             port_digits_max + path_separator.size() +
                                             (redirect_path_size - 1);

static_assert(fixed_len(default_port_form) == 117 && fixed_len(other_port_form) == 118);
static_assert(fixed_len(default_port_form) <= fixed_len(other_port_form));
static_assert(response_text_size > longest_response_len, "a response could be cut");

} // namespace

std::size_t format_response(std::span<char, response_text_size> response_text,
                            const char* redirect_host, const char* redirect_path, int target_port)
{
    const char* const separator = redirect_path[0] == '/' ? "" : path_separator.data();
    const int wanted =
        target_port == default_target_port
            ? std::snprintf(response_text.data(), response_text.size(), default_port_form,
                            redirect_host, separator, redirect_path)
            : std::snprintf(response_text.data(), response_text.size(), other_port_form,
                            redirect_host, target_port, separator, redirect_path);
    return wanted < 0
               ? 0
               : std::min<std::size_t>(static_cast<std::size_t>(wanted), response_text.size() - 1);
}
