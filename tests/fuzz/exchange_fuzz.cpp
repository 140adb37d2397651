// Any bytes as a request head, through the test for its end, extraction and formatting, with the
// invariants that the redirect must keep checked on every input.
#include <arpa/inet.h>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "redirect.h"

namespace {

void require(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Two pages, the second inaccessible: a head placed so that its terminator is the last readable
// byte makes any read past the terminator fault.
char* guarded_page_end()
{
    static char* page_end = [] {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* const pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        require(pages != MAP_FAILED, "guard pages mapped");
        require(mprotect(static_cast<char*>(pages) + page, page, PROT_NONE) == 0,
                "guard page protected");
        return static_cast<char*>(pages) + page;
    }();
    return page_end;
}

bool has_any(std::string_view text, std::string_view bytes)
{
    return text.find_first_of(bytes) != std::string_view::npos;
}

// ---- RFC 3986's grammar, written here apart from the code under test.

bool is_unreserved(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' ||
           c == '~';
}

bool is_sub_delim(char c)
{
    return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// A pct-encoded triplet at `at`: "%" and two hex digits.
bool is_pct_encoded(std::string_view text, std::size_t at)
{
    return text[at] == '%' && at + 2 < text.size() &&
           std::isxdigit(static_cast<unsigned char>(text[at + 1])) != 0 &&
           std::isxdigit(static_cast<unsigned char>(text[at + 2])) != 0;
}

// Every character of `text` unreserved, a sub-delim or one of `also`, or in a whole triplet.
bool all_of_grammar(std::string_view text, std::string_view also)
{
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (is_pct_encoded(text, at)) {
            at += 2;
        } else if (!is_unreserved(text[at]) && !is_sub_delim(text[at]) &&
                   also.find(text[at]) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// host = IP-literal / IPv4address / reg-name; an IPv6 address as the C library reads one. An
// https URI names a host: it is not empty (RFC 9110, section 4.2.2).
bool is_uri_host(std::string_view host)
{
    if (host.empty() || host.front() != '[') {
        return !host.empty() && all_of_grammar(host, "");
    }
    if (host.size() < 3 || host.back() != ']') {
        return false;
    }
    const std::string inside(host.substr(1, host.size() - 2));
    in6_addr address{};
    if (inet_pton(AF_INET6, inside.c_str(), &address) == 1) {
        return true;
    }
    // IPvFuture: "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
    const std::size_t dot = inside.find('.');
    return (inside[0] == 'v' || inside[0] == 'V') && dot != std::string::npos && dot >= 2 &&
           dot + 1 < inside.size() &&
           std::all_of(inside.begin() + 1, inside.begin() + static_cast<long>(dot),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }) &&
           all_of_grammar(std::string_view(inside).substr(dot + 1), ":") &&
           inside.find('%', dot) == std::string::npos;
}

// "https://" host [ ":" port ] path-abempty [ "?" query ] [ "#" fragment ], with no userinfo and
// the port shown exactly when it is not 443.
void check_location(std::string_view location, int port)
{
    constexpr std::string_view scheme = "https://";
    require(location.substr(0, scheme.size()) == scheme, "Location in the https scheme");
    const std::string_view rest = location.substr(scheme.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    require(authority.find('@') == std::string_view::npos, "Location without userinfo");
    // The host ends at a literal's "]", or else at the colon before the port.
    std::size_t host_len = std::min(authority.find(':'), authority.size());
    if (authority.substr(0, 1) == "[") {
        const std::size_t literal_end = authority.find(']');
        host_len = literal_end == std::string_view::npos ? authority.size() : literal_end + 1;
    }
    require(is_uri_host(authority.substr(0, host_len)), "Location's host an RFC 3986 host");
    const std::string port_part = port == 443 ? "" : ":" + std::to_string(port);
    require(authority.substr(host_len) == port_part, "Location's port the configured one");
    const std::string_view after = rest.substr(authority.size());
    const std::size_t query = std::min(after.find_first_of("?#"), after.size());
    const std::size_t fragment = std::min(after.find('#'), after.size());
    require(query == 0 || after[0] == '/', "Location's path empty or beginning with /");
    require(all_of_grammar(after.substr(0, query), ":@/"), "Location's path of pchar and /");
    require(all_of_grammar(after.substr(query, fragment - query).substr(query < fragment ? 1 : 0),
                           ":@/?"),
            "Location's query of pchar, / and ?");
    require(all_of_grammar(after.substr(fragment).substr(fragment < after.size() ? 1 : 0), ":@/?"),
            "Location's fragment of pchar, / and ?");
}

// ---- what is taken from the head

// The request target as the head holds it: after the first space, up to a space, CR or LF.
std::string_view request_target(std::string_view head)
{
    const std::size_t space = head.find(' ');
    if (space == std::string_view::npos) {
        return {};
    }
    const std::string_view rest = head.substr(space + 1);
    return rest.substr(0, rest.find_first_of("\r\n "));
}

constexpr std::string_view absolute_scheme = "http://";

bool is_absolute(std::string_view target)
{
    return target.size() > absolute_scheme.size() &&
           strncasecmp(target.data(), absolute_scheme.data(), absolute_scheme.size()) == 0;
}

// An absolute target's authority, up to the first "/", "?" or "#".
std::string_view authority_of(std::string_view target)
{
    const std::string_view after_scheme = target.substr(absolute_scheme.size());
    return after_scheme.substr(0, after_scheme.find_first_of("/?#"));
}

void check_host(std::string_view head, std::string_view host)
{
    require(!host.empty() && host.size() <= redirect_host_size - 1, "host length");
    require(!has_any(host, std::string_view("\r\n \t", 4)), "host without CR, LF, blank, tab");
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
        // Colons only inside a bracketed literal, which then ends the host.
        require(host.front() == '[' && host.back() == ']' && host.find(']') == host.size() - 1,
                "host without a colon outside brackets");
    }
    const std::string_view target = request_target(head);
    if (is_absolute(target)) {
        require(host == "localhost" || authority_of(target).substr(0, host.size()) == host,
                "an absolute target's host taken from its authority");
    } else {
        require(host == "localhost" || head.find(host) != std::string_view::npos,
                "host taken from the head");
    }
}

// The head is whole exactly when its text holds a line feed and then an empty line, ended by CR LF
// or a lone LF: LF LF or LF CR LF, which CR LF CR LF and CR LF LF hold too.
void check_end(std::string_view head, bool whole)
{
    const bool blank_line = head.find("\n\n") != std::string_view::npos ||
                            head.find("\n\r\n") != std::string_view::npos;
    require(whole == blank_line, "a head is whole exactly when its text holds a blank line");
}

// What stands as it is in a path, a query or a fragment; "#" and "%" aside.
bool stands_in_path(char c)
{
    return is_unreserved(c) || is_sub_delim(c) || has_any(std::string_view(&c, 1), ":@/?");
}

// The path is what the target holds after any authority, each byte as it is where it may stand
// and "%XX" in upper-case hex where it may not; an escape the client sent and the first "#" stay
// as they are. It is cut only where the next byte or escape would not fit whole.
void check_path(std::string_view head, std::string_view path)
{
    require(!path.empty() && path.size() <= redirect_path_size - 1, "path length");
    const std::string_view target = request_target(head);
    std::string_view source = target;
    if (is_absolute(target)) {
        const std::size_t authority_end = absolute_scheme.size() + authority_of(target).size();
        source = target.substr(std::min(authority_end, target.size()));
    }
    if (source.empty()) {
        require(path == "/", "no target gives /");
        return;
    }
    std::size_t at = 0;
    std::size_t written = 0;
    bool in_fragment = false;
    while (at < source.size()) {
        const char c = source[at];
        std::string unit(1, c);
        std::size_t taken = 1;
        if (is_pct_encoded(source, at)) {
            unit = source.substr(at, 3);
            taken = 3;
        } else if (!stands_in_path(c) && (c != '#' || in_fragment)) {
            char escape[4];
            (void)std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(c));
            unit = escape;
        }
        if (written == path.size()) {
            require(written + unit.size() > redirect_path_size - 1,
                    "the path cut only where the next byte or escape does not fit");
            break;
        }
        require(path.substr(written, unit.size()) == unit,
                "each byte of the target kept, or escaped where it may not stand");
        written += unit.size();
        in_fragment = in_fragment || c == '#';
        at += taken;
    }
    require(written == path.size(), "the path holds nothing but the target");
}

void check_response(std::string_view response, const char* host, const char* path, int port)
{
    std::string location = std::string("https://") + host;
    if (port != 443) {
        location += ":" + std::to_string(port);
    }
    if (path[0] != '/') {
        location += "/";
    }
    location += path;
    check_location(location, port);
    const std::string expected = "HTTP/1.1 301 Moved Permanently\r\n"
                                 "Location: " +
                                 location +
                                 "\r\n"
                                 "Content-Length: 0\r\n"
                                 "Cache-Control: no-store\r\n"
                                 "Connection: close\r\n"
                                 "\r\n";
    require(response == expected, "response whole and well-formed");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The first two bytes choose the HTTPS port (0 means the default), the rest is the head.
    int port = 443;
    if (size >= 2) {
        const int chosen = data[0] << 8 | data[1];
        port = chosen == 0 ? 443 : chosen;
        data += 2;
        size -= 2;
    }
    const std::size_t head_len = std::min(size, request_head_size - 1);
    char* const terminator = guarded_page_end() - 1;
    char* const request_head = terminator - head_len;
    std::memcpy(request_head, data, head_len);
    *terminator = '\0';
    const std::string_view head(request_head, std::strlen(request_head));

    // The span reaches into the inaccessible page: only the text and its zero byte may be read.
    const std::span<const char, request_head_size> request_head_span(request_head,
                                                                     request_head_size);
    check_end(head, holds_blank_line(request_head_span));

    char redirect_host[redirect_host_size];
    char redirect_path[redirect_path_size];
    extract_target(request_head_span, redirect_host, redirect_path);
    check_host(head, redirect_host);
    check_path(head, redirect_path);

    char response_text[response_text_size];
    const std::size_t response_len =
        format_response(response_text, redirect_host, redirect_path, port);
    require(response_len < sizeof response_text && response_text[response_len] == '\0',
            "response terminated within its buffer");
    check_response({response_text, response_len}, redirect_host, redirect_path, port);
    return 0;
}
