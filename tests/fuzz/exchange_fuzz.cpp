// Any bytes as a request head, through the test for its end, extraction and formatting, with the
// invariants that the redirect must keep checked on every input.
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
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
    require(host == "localhost" || head.find(host) != std::string_view::npos,
            "host taken from the head");
}

// The head is whole exactly when its text holds a line feed and then an empty line, ended by CR LF
// or a lone LF: LF LF or LF CR LF, which CR LF CR LF and CR LF LF hold too.
void check_end(std::string_view head, bool whole)
{
    const bool blank_line = head.find("\n\n") != std::string_view::npos ||
                            head.find("\n\r\n") != std::string_view::npos;
    require(whole == blank_line, "a head is whole exactly when its text holds a blank line");
}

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

void check_path(std::string_view head, std::string_view path)
{
    require(!path.empty() && path.size() <= redirect_path_size - 1, "path length");
    require(!has_any(path, "\r\n "), "path without CR, LF, space");
    require(path == "/" || head.find(path) != std::string_view::npos, "path taken from the head");
    // An absolute target gives all that follows its authority, which ends at the first "/", "?"
    // or "#"; nothing of the authority, and nothing after it lost.
    constexpr std::string_view scheme = "http://";
    const std::string_view target = request_target(head);
    if (target.size() > scheme.size() &&
        strncasecmp(target.data(), scheme.data(), scheme.size()) == 0) {
        const std::string_view after_scheme = target.substr(scheme.size());
        const std::size_t authority_len = after_scheme.find_first_of("/?#");
        const std::string_view rest = authority_len == std::string_view::npos
                                          ? std::string_view("/")
                                          : after_scheme.substr(authority_len);
        require(path == rest.substr(0, redirect_path_size - 1),
                "an absolute target gives all that follows its authority");
    }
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
