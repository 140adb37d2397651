// Taking the host and the path that a redirect names from the request head.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "redirect.h"

namespace {

// The line feed makes "Host" match only as a header name of its own line.
constexpr std::string_view host_key = "\nhost:";
constexpr std::string_view absolute_scheme = "http://";

constexpr bool ends_host_value(char c)
{
    return c == '\r' || c == '\n' || c == ' ' || c == '\t';
}

// A tab does not end the target: it stays in the path as sent.
constexpr bool ends_target(char c)
{
    return c == '\r' || c == '\n' || c == ' ';
}

void copy_default(std::span<char> out, const char* text)
{
    std::strncpy(out.data(), text, out.size() - 1);
    out[out.size() - 1] = '\0';
}

void copy_value(std::span<char> out, std::string_view value)
{
    const std::size_t len = std::min(value.size(), out.size() - 1);
    std::memcpy(out.data(), value.data(), len);
    out[len] = '\0';
}

// The port goes, and whatever else follows a colon. A bracketed IPv6 literal holds colons of
// its own (RFC 3986, section 3.2.2), so there only what follows its "]" goes.
void drop_port(std::span<char, redirect_host_size> redirect_host)
{
    char* const literal_end =
        redirect_host[0] == '[' ? std::strchr(redirect_host.data(), ']') : nullptr;
    if (literal_end != nullptr) {
        literal_end[1] = '\0';
        return;
    }
    char* const colon = std::strchr(redirect_host.data(), ':');
    if (colon != nullptr) {
        *colon = '\0';
    }
}

void extract_host(std::string_view head, std::span<char, redirect_host_size> redirect_host)
{
    copy_default(redirect_host, "localhost");
    std::size_t at = 0;
    while (at + host_key.size() <= head.size() &&
           strncasecmp(head.data() + at, host_key.data(), host_key.size()) != 0) {
        ++at;
    }
    if (at + host_key.size() > head.size()) {
        return;
    }
    std::size_t value_start = at + host_key.size();
    while (value_start < head.size() && (head[value_start] == ' ' || head[value_start] == '\t')) {
        ++value_start;
    }
    std::size_t value_end = value_start;
    while (value_end < head.size() && !ends_host_value(head[value_end])) {
        ++value_end;
    }
    // Only the first Host line counts, even when it is empty.
    if (value_end == value_start) {
        return;
    }
    copy_value(redirect_host, {head.data() + value_start, value_end - value_start});
    drop_port(redirect_host);
    // A value that was nothing but a port (":81") names no host; an empty authority would make
    // "https:///path", which browsers read as a redirect to whatever host the path names.
    if (redirect_host[0] == '\0') {
        copy_default(redirect_host, "localhost");
    }
}

void extract_path(std::string_view head, std::span<char, redirect_path_size> redirect_path)
{
    copy_default(redirect_path, "/");
    const std::size_t space = head.find(' ');
    if (space == std::string_view::npos) {
        return;
    }
    std::size_t target_end = space + 1;
    while (target_end < head.size() && !ends_target(head[target_end])) {
        ++target_end;
    }
    std::string_view target(head.data() + space + 1, target_end - (space + 1));
    if (target.empty()) {
        return;
    }
    // An absolute-form target (RFC 9112, section 3.2.2) names the host again; the redirect
    // keeps only what follows the authority, so that the host always comes from the Host line.
    // The authority ends at the first "/", "?" or "#" (RFC 3986, section 3.2): in
    // "http://h.example?x=1" the query is kept, and the response puts a "/" before it.
    if (target.size() > absolute_scheme.size() &&
        strncasecmp(target.data(), absolute_scheme.data(), absolute_scheme.size()) == 0) {
        const std::size_t authority_end = target.find_first_of("/?#", absolute_scheme.size());
        if (authority_end == std::string_view::npos) {
            return;
        }
        target.remove_prefix(authority_end);
    }
    copy_value(redirect_path, target);
}

} // namespace

void extract_target(std::span<const char, request_head_size> request_head,
                    std::span<char, redirect_host_size> redirect_host,
                    std::span<char, redirect_path_size> redirect_path)
{
    // The text ends at the first zero byte; the bound keeps a head without one inside its buffer.
    const std::string_view head(request_head.data(),
                                strnlen(request_head.data(), request_head.size() - 1));
    extract_host(head, redirect_host);
    extract_path(head, redirect_path);
}
