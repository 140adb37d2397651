// Host and path extraction, as a table of request heads and what they must give.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "redirect.h"

using namespace std::string_view_literals;

namespace {

// Feeds request heads to extract_target and compares the host and path it writes with expected
// strings. extract_from lays a row's head out in a fixed-size array with a zero byte after it, and
// the results land in two arrays owned by the calling test. Separate tables cover which part of a
// head is chosen, which Host values are accepted and where long values are cut. The last test
// bypasses extract_from and leaves out the zero byte, so that the buffer's size alone must stop
// the search.
struct extract_case {
    const char* name;
    // Carries its own length, so a row may hold zero bytes in the middle; such rows need the sv
    // suffix, because a plain literal would be measured only up to its first zero.
    std::string_view head;
    const char* host;
    // An empty target must become a slash, but a target without a leading slash, such as * or
    // ?next=/cart, is expected without one.
    const char* path;
};

// These lengths sit around the longest host kept, 255 characters. An escape takes three, so it
// fits whole after 252 (252 + 3 = 255) but not after 253 (256).
const std::string host_255(255, 'h');
const std::string host_253(253, 'h');
const std::string host_252(252, 'h');
// The slash counts towards the length. 1023 is the longest path kept, and 1020 leaves room for
// exactly one escape.
const std::string path_1023 = "/" + std::string(1022, 'p');
const std::string path_1020 = "/" + std::string(1019, 'p');

// Runs extraction on `head` copied into a buffer of the worker's size, as the worker holds it.
void extract_from(std::string_view head, char (&redirect_host)[redirect_host_size],
                  char (&redirect_path)[redirect_path_size])
{
    char request_head[request_head_size];
    // The filler makes a search past the zero byte visible: after a head that ends in "Host:" it
    // would give a run of X instead of localhost.
    std::memset(request_head, 'X', sizeof request_head); // not cleared in the worker either
    const std::size_t len = std::min(head.size(), sizeof request_head - 1);
    std::memcpy(request_head, head.data(), len);
    request_head[len] = '\0';
    extract_target(request_head, redirect_host, redirect_path);
}

constexpr extract_case cases[] = {
    {"origin form", "GET /index.html HTTP/1.1\r\nHost: 192.0.2.7\r\n\r\n", "192.0.2.7",
     "/index.html"},
    {"query and fragment kept, escapes not decoded",
     "GET /a/../b%20c?d=1&e=%2F#f HTTP/1.1\r\nHost: example.test\r\n\r\n", "example.test",
     "/a/../b%20c?d=1&e=%2F#f"},
    {"port dropped", "GET / HTTP/1.1\r\nHost: 192.0.2.7:81\r\n\r\n", "192.0.2.7", "/"},
    {"a port that is not a number names no host", "GET / HTTP/1.1\r\nHost: a:b:c\r\n\r\n",
     "localhost", "/"},
    {"bracketed IPv6 keeps brackets, loses port",
     "GET / HTTP/1.1\r\nHost: [2001:db8::1]:8080\r\n\r\n", "[2001:db8::1]", "/"},
    {"bracketed IPv6 without port", "GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", "[::1]", "/"},
    {"bracket that does not close names no host", "GET / HTTP/1.1\r\nHost: [2001:db8::1\r\n\r\n",
     "localhost", "/"},
    {"only a port gives the default", "GET / HTTP/1.1\r\nHost: :81\r\n\r\n", "localhost", "/"},
    {"lower case, no blank", "GET / HTTP/1.1\r\nhost:192.0.2.7\r\n\r\n", "192.0.2.7", "/"},
    {"upper case, tab and space", "GET / HTTP/1.1\r\nHOST:\t 192.0.2.7\r\n\r\n", "192.0.2.7", "/"},
    {"value ends at a blank", "GET / HTTP/1.1\r\nHost: a.test b.test\r\n\r\n", "a.test", "/"},
    {"value ends at a tab", "GET / HTTP/1.1\r\nHost: a.test\tb\r\n\r\n", "a.test", "/"},
    {"bare LF ends the value", "GET / HTTP/1.1\nHost: a.test\nX: y\n\n", "a.test", "/"},
    {"empty value gives the default", "GET / HTTP/1.1\r\nHost: \r\n\r\n", "localhost", "/"},
    {"no Host line", "GET / HTTP/1.0\r\n\r\n", "localhost", "/"},
    {"first Host line counts even when empty",
     "GET / HTTP/1.1\r\nHost:\r\nHost: later.test\r\n\r\n", "localhost", "/"},
    {"Host at the very start is not a header", "Host:a.test\r\n\r\n", "localhost", "/"},
    {"another name ending in Host is not it", "GET / HTTP/1.1\r\nX-Host: a.test\r\n\r\n",
     "localhost", "/"},
    {"Host found after the blank line", "GET / HTTP/1.1\r\n\r\nHost: late.test\r\n", "late.test",
     "/"},
    {"Host key in the last six bytes, value empty", "GET / HTTP/1.1\r\nHost:", "localhost", "/"},
    {"zero byte ends the text", "GET /a HTTP/1.1\r\n\0Host: x\r\n\r\n"sv, "localhost", "/a"},
    {"zero byte ends the host", "GET / HTTP/1.1\r\nHost: ab\0cd\r\n\r\n"sv, "ab", "/"},
    {"short head is not searched for a host", "G /x", "localhost", "/x"},
    {"empty head", "", "localhost", "/"},
    {"absolute form names the host, not the Host line",
     "GET http://192.0.2.7/a/b?c HTTP/1.1\r\nHost: h.test\r\n\r\n", "192.0.2.7", "/a/b?c"},
    {"absolute form, scheme in any case, no path",
     "GET HTTP://192.0.2.7 HTTP/1.1\r\nHost: h.test\r\n\r\n", "192.0.2.7", "/"},
    {"absolute form, query right after the authority",
     "GET http://shop.example?next=/cart HTTP/1.1\r\nHost: shop.example\r\n\r\n", "shop.example",
     "?next=/cart"},
    {"absolute form, fragment right after the authority", "GET http://h.test#top HTTP/1.1\r\n\r\n",
     "h.test", "#top"},
    {"absolute form, userinfo names no host, nor does the Host line",
     "GET http://u@h.test:8080?a=/b#c HTTP/1.1\r\nHost: h.test\r\n\r\n", "localhost", "?a=/b#c"},
    {"absolute form names the host without a Host line", "GET http://other.test/x HTTP/1.1\r\n\r\n",
     "other.test", "/x"},
    {"absolute form, port dropped", "GET http://other.test:8080/x HTTP/1.1\r\n\r\n", "other.test",
     "/x"},
    {"absolute form, IPv6 literal and port", "GET http://[2001:db8::1]:8080/x HTTP/1.1\r\n\r\n",
     "[2001:db8::1]", "/x"},
    {"absolute form, empty authority", "GET http:///x HTTP/1.1\r\nHost: h.test\r\n\r\n",
     "localhost", "/x"},
    {"absolute form, only a port", "GET http://:8080/x HTTP/1.1\r\nHost: h.test\r\n\r\n",
     "localhost", "/x"},
    {"bare scheme is an ordinary target", "GET http:// HTTP/1.1\r\n\r\n", "localhost", "http://"},
    {"https target taken whole", "GET https://192.0.2.7/x HTTP/1.1\r\n\r\n", "localhost",
     "https://192.0.2.7/x"},
    {"asterisk form", "OPTIONS * HTTP/1.1\r\n\r\n", "localhost", "*"},
    {"two spaces give an empty target", "GET  /x HTTP/1.1\r\n\r\n", "localhost", "/"},
    {"no space at all", "GET\r\n\r\n", "localhost", "/"},
    {"target taken after a space further on", "GET\r\nHost: a.test\r\n\r\n", "a.test", "a.test"},
    {"tab escaped in the path", "GET /a\tb HTTP/1.1\r\n\r\n", "localhost", "/a%09b"},
    {"target ends at CR", "GET /x\r\n\r\n", "localhost", "/x"},
};

} // namespace

TEST(Extract, HostAndPath)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Left uninitialised, so the string comparisons below rely on extract_target ending both
        // outputs with a zero byte, also when it falls back to a default.
        char redirect_host[redirect_host_size];
        char redirect_path[redirect_path_size];
        extract_from(c.head, redirect_host, redirect_path);
        EXPECT_STREQ(redirect_host, c.host);
        EXPECT_STREQ(redirect_path, c.path);
    }
}

// A Host value names a host as RFC 3986 writes one, or the default: nothing of it is escaped.
TEST(Extract, HostIsAHost)
{
    struct host_case {
        const char* name;
        std::string_view value;
        const char* host;
    };
    // A forbidden character rejects the whole value instead of cutting it there: a.example/b gives
    // localhost, not a.example. An empty port is dropped like a numeric one, but other text after
    // a closing bracket rejects the literal. In IPv6 a double colon stands for missing groups, so
    // seven groups without one are too few.
    constexpr host_case hosts[] = {
        {"every character a reg-name holds", "a-b_c~d.e!$&'()*+,;=f", "a-b_c~d.e!$&'()*+,;=f"},
        {"escapes as sent, either case", "caf%C3%a9.example", "caf%C3%a9.example"},
        {"trailing dot", "example.org.", "example.org."},
        {"IPv4 address", "192.0.2.7", "192.0.2.7"},
        {"IPv6, all groups", "[1:2:3:4:5:6:7:8]:80", "[1:2:3:4:5:6:7:8]"},
        {"IPv6, unspecified", "[::]", "[::]"},
        {"IPv6 ending in IPv4", "[::ffff:192.0.2.1]", "[::ffff:192.0.2.1]"},
        {"IPvFuture", "[v7.a:b~]", "[v7.a:b~]"},
        {"userinfo", "user@evil.example", "localhost"},
        {"slash", "a.example/b", "localhost"},
        {"question mark", "a.example?b", "localhost"},
        {"number sign", "a.example#b", "localhost"},
        {"backslash", "a.example\\b", "localhost"},
        {"control byte", "a\x01b.example", "localhost"},
        {"DEL", "a\x7f.example", "localhost"},
        {"raw UTF-8", "caf\xc3\xa9.example", "localhost"},
        {"percent that begins no escape", "a%4g.example", "localhost"},
        {"escape cut by the end", "a.example%4", "localhost"},
        {"bracket that does not close", "[::1", "localhost"},
        {"IPv6, nine groups", "[1:2:3:4:5:6:7:8:9]", "localhost"},
        {"IPv6, seven groups", "[1:2:3:4:5:6:7]", "localhost"},
        {"IPv6, two compressions", "[1::2::3]", "localhost"},
        {"IPv6, group of five digits", "[12345::1]", "localhost"},
        {"IPv6, IPv4 part with a leading zero", "[::192.0.2.01]", "localhost"},
        {"IPv6 with a zone", "[fe80::1%25eth0]", "localhost"},
        {"IPv6 without brackets", "2001:db8::1", "localhost"},
        {"empty port", "a.example:", "a.example"},
        {"literal followed by other than a port", "[::1]x", "localhost"},
        {"empty brackets", "[]", "localhost"},
    };
    for (const auto& c : hosts) {
        SCOPED_TRACE(c.name);
        char redirect_host[redirect_host_size];
        // Needed only because extract_target fills both outputs; the path is not compared here.
        char redirect_path[redirect_path_size];
        // The joined string is a temporary that lives until the call returns, which is long enough
        // because extract_from copies the head.
        extract_from("GET / HTTP/1.1\r\nHost: " + std::string(c.value) + "\r\n\r\n", redirect_host,
                     redirect_path);
        EXPECT_STREQ(redirect_host, c.host);
    }
}

TEST(Extract, LengthLimits)
{
    struct limit_case {
        const char* name;
        // Owns its text, because the rows are joined at run time; views would be left pointing at
        // destroyed temporaries.
        std::string head;
        std::string host;
        std::string path;
    };
    // Plain characters are cut at the limit, but an escape is kept whole or dropped whole, with
    // whatever follows it. After path_1020 and p, 1021 characters are stored; %41 would need
    // places 1022 to 1024, one too many, so the path stays at 1021 and %42 is not added either.
    // The limit counts stored characters: \x7f arrives as one byte but takes three as %7F.
    const limit_case limits[] = {
        {"host of 255 kept", "GET / HTTP/1.1\r\nHost: " + host_255 + "\r\n\r\n", host_255, "/"},
        {"host of 256 cut to 255", "GET / HTTP/1.1\r\nHost: " + host_255 + "X\r\n\r\n", host_255,
         "/"},
        {"host of 300 cut to 255", "GET / HTTP/1.1\r\nHost: " + host_255 + std::string(45, 'Y'),
         host_255, "/"},
        {"port beyond the cut", "GET / HTTP/1.1\r\nHost: " + host_255 + ":81\r\n\r\n", host_255,
         "/"},
        {"path of 1023 kept", "GET " + path_1023 + " HTTP/1.1\r\n\r\n", "localhost", path_1023},
        {"path of 1024 cut to 1023", "GET " + path_1023 + "Z HTTP/1.1\r\n\r\n", "localhost",
         path_1023},
        {"absolute path of 1024 cut to 1023", "GET http://h" + path_1023 + "Z HTTP/1.1\r\n\r\n",
         "h", path_1023},
        {"escape that ends at 255 kept", "GET / HTTP/1.1\r\nHost: " + host_252 + "%41\r\n\r\n",
         host_252 + "%41", "/"},
        {"escape from byte 254 not cut", "GET / HTTP/1.1\r\nHost: " + host_253 + "%41\r\n\r\n",
         host_253, "/"},
        {"escape from byte 255 not cut", "GET / HTTP/1.1\r\nHost: " + host_253 + "h%41\r\n\r\n",
         host_253 + "h", "/"},
        {"escaped byte that ends at 1023 kept", "GET " + path_1020 + "\x7f HTTP/1.1\r\n\r\n",
         "localhost", path_1020 + "%7F"},
        {"escaped byte from 1022 not cut", "GET " + path_1020 + "p\x7f HTTP/1.1\r\n\r\n",
         "localhost", path_1020 + "p"},
        {"escape sent from 1022 not cut", "GET " + path_1020 + "p%41%42 HTTP/1.1\r\n\r\n",
         "localhost", path_1020 + "p"},
    };
    for (const auto& c : limits) {
        SCOPED_TRACE(c.name);
        char redirect_host[redirect_host_size];
        char redirect_path[redirect_path_size];
        extract_from(c.head, redirect_host, redirect_path);
        EXPECT_EQ(std::string(redirect_host), c.host);
        EXPECT_EQ(std::string(redirect_path), c.path);
    }
}

// A head that fills its buffer ends at the buffer's last byte, which the worker always zeroes;
// extraction must stop there even if that byte were not zero. The buffer sits at the end of a
// page followed by an inaccessible page, and the outputs are followed by canaries, so reading
// or writing one byte too far fails the test.
TEST(Extract, StaysWithinItsBuffers)
{
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* const pages =
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<char*>(pages) + page, page, PROT_NONE), 0);
    // The buffer ends exactly where the first page ends: with 4096-byte pages and 2048 bytes of
    // buffer it covers offsets 2048 to 4095, and reading offset 4096 faults. A buffer larger than
    // a page would start before the mapping.
    char* const request_head = static_cast<char*>(pages) + page - request_head_size;

    // In turn these run a plain path, an escaped path and a host into the end of the buffer or the
    // output. With \x80, the slash and 340 escapes make 1021 characters, and one more escape would
    // make 1024. The last head is exactly as long as the buffer, 16 + (size - 22) + 6, so the Host
    // key fills its final six bytes and its value would begin in the inaccessible page.
    const std::string heads[] = {
        "GET /" + std::string(4000, 'p'),
        "GET /" + std::string(4000, '\x80'), // each byte escaped takes three
        "GET / HTTP/1.1\r\nHost: " + std::string(4000, 'h'),
        "GET / HTTP/1.1\r\n" + std::string(request_head_size - 22, 'x') + "\nHost:",
    };
    for (const auto& head : heads) {
        // Copies a fixed count, so each head must be at least request_head_size long. The whole
        // buffer is replaced, leaving nothing of the previous head.
        std::memcpy(request_head, head.data(), request_head_size); // no zero byte at all
        // Arrays of char need no padding between them, so each canary starts right after the
        // output it watches.
        struct {
            char host[redirect_host_size];
            char host_canary[8];
            char path[redirect_path_size];
            char path_canary[8];
        } out{};
        std::memset(out.host_canary, 'C', sizeof out.host_canary);
        std::memset(out.path_canary, 'C', sizeof out.path_canary);
        extract_target(std::span<const char, request_head_size>(request_head, request_head_size),
                       out.host, out.path);
        // An output left without its zero byte would make strlen run on into the canary and exceed
        // the limit.
        EXPECT_LE(std::strlen(out.host), redirect_host_size - 1);
        EXPECT_LE(std::strlen(out.path), redirect_path_size - 1);
        EXPECT_EQ(std::string_view(out.host_canary, 8), "CCCCCCCC");
        EXPECT_EQ(std::string_view(out.path_canary, 8), "CCCCCCCC");
    }
    ASSERT_EQ(munmap(pages, 2 * page), 0);
}
