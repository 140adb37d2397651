// The Location that a request head gets, through extraction and formatting: a URI whatever bytes
// the head held, as a table of heads and the exact Location each must be answered with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "redirect.h"

namespace {

// The Location line's value of the response to `head`, as the worker builds it.
std::string location_for(const std::string& head, int target_port)
{
    char request_head[request_head_size];
    // One byte stays free for the terminator, so a head of request_head_size bytes or more is cut
    // to request_head_size - 1.
    const std::size_t len = std::min(head.size(), sizeof request_head - 1);
    std::memcpy(request_head, head.data(), len);
    request_head[len] = '\0';
    // Both buffers start uninitialised and format_response is handed them, so extract_target has
    // to run first and fill them, even for a head that names no usable host; the table then
    // expects localhost.
    char redirect_host[redirect_host_size];
    char redirect_path[redirect_path_size];
    extract_target(request_head, redirect_host, redirect_path);
    char response_text[response_text_size];
    // The string takes its extent from what format_response returns, not from a terminator in
    // response_text.
    const std::string response(
        response_text, format_response(response_text, redirect_host, redirect_path, target_port));
    // The leading line break ties the match to the start of a header line, so the same word inside
    // another header's value is not taken for it.
    const std::string key = "\r\nLocation: ";
    const std::size_t start = response.find(key);
    if (start == std::string::npos) {
        // This text equals no expected URI, so the row fails and shows the whole response.
        return "no Location in " + response;
    }
    const std::size_t value = start + key.size();
    // The key has 12 characters: a match at 30 puts the value at 42. Without a closing line break,
    // find gives npos and substr clamps the huge count to the end of the response.
    return response.substr(value, response.find("\r\n", value) - value);
}

struct location_case {
    const char* name;
    // A literal converted to std::string ends at its first NUL, so a row cannot hold one that way.
    // Bytes before a letter such as b are written in octal (\177b), because a hex escape would
    // take the b as another digit.
    std::string head;
    // The rows expect 443 to be left out of the URI and 8443 to be written after the host.
    int target_port;
    std::string location;
};

} // namespace

TEST(Location, AlwaysAUri)
{
    // With its slash this makes 1021 characters, and %41 would bring the path to 1024. The row
    // expects the escape dropped whole, so it depends on the path's room ending inside that
    // escape; a change of redirect_path_size may need another length here.
    const std::string a_1020(1020, 'a');
    const location_case cases[] = {
        {"DEL in the path", "GET /a\177b HTTP/1.1\r\nHost: example.org\r\n\r\n", 8443,
         "https://example.org:8443/a%7Fb"},
        {"tab in the path", "GET /a\tb HTTP/1.1\r\nHost: example.org\r\n\r\n", 443,
         "https://example.org/a%09b"},
        {"raw UTF-8 in the path", "GET /caf\xc3\xa9 HTTP/1.1\r\nHost: example.org\r\n\r\n", 443,
         "https://example.org/caf%C3%A9"},
        {"what RFC 3986 never allows, in path and query",
         "GET /p\"<>\\^`{|}[]?q=\"<>\\^`{|}[] HTTP/1.1\r\nHost: h.example\r\n\r\n", 443,
         "https://h.example/p%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"
         "?q=%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
        {"control bytes and bytes from 0x80", "GET /\x01\x1f\x80\xff HTTP/1.1\r\n\r\n", 443,
         "https://localhost/%01%1F%80%FF"},
        {"what may stand is kept, a fragment too",
         "GET /a-._~!$&'()*+,;=:@/b?c/?d:@#e/?:@! HTTP/1.1\r\nHost: h.example\r\n\r\n", 443,
         "https://h.example/a-._~!$&'()*+,;=:@/b?c/?d:@#e/?:@!"},
        {"escapes the client sent are kept, either case",
         "GET /%41%c3%A9?q=%2F HTTP/1.1\r\nHost: h.example\r\n\r\n", 443,
         "https://h.example/%41%c3%A9?q=%2F"},
        {"a % that begins no escape", "GET /100%?a=%4g&b=% HTTP/1.1\r\nHost: h.example\r\n\r\n",
         443, "https://h.example/100%25?a=%254g&b=%25"},
        {"a second #", "GET /a#b#c HTTP/1.1\r\nHost: h.example\r\n\r\n", 443,
         "https://h.example/a#b%23c"},
        {"a target that needs a slash, escaped", "OPTIONS \x7f HTTP/1.1\r\n\r\n", 443,
         "https://localhost/%7F"},
        {"the cut falls before an escape, not inside it",
         "GET /" + a_1020 + "%41%42 HTTP/1.1\r\nHost: h.example\r\n\r\n", 443,
         "https://h.example/" + a_1020},
        {"control byte in the Host value", "GET /x HTTP/1.1\r\nHost: a\001b.example\r\n\r\n", 443,
         "https://localhost/x"},
        {"userinfo in the Host value", "GET /x HTTP/1.1\r\nHost: user@evil.example\r\n\r\n", 443,
         "https://localhost/x"},
        {"a path in the Host value", "GET /s HTTP/1.1\r\nHost: a.example/b\r\n\r\n", 8443,
         "https://localhost:8443/s"},
        {"a bracket that does not close", "GET /z HTTP/1.1\r\nHost: [::1\r\n\r\n", 8443,
         "https://localhost:8443/z"},
        {"absolute form without a Host line", "GET http://shop.example/cart HTTP/1.0\r\n\r\n", 443,
         "https://shop.example/cart"},
        {"absolute form over the Host line, its port dropped",
         "GET http://shop.example:8080/cart HTTP/1.1\r\nHost: other.example\r\n\r\n", 8443,
         "https://shop.example:8443/cart"},
        {"absolute form with userinfo", "GET http://user@shop.example/cart HTTP/1.1\r\n\r\n", 443,
         "https://localhost/cart"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A mismatch does not stop the loop, so one run reports every wrong row.
        EXPECT_EQ(location_for(c.head, c.target_port), c.location);
    }
}
