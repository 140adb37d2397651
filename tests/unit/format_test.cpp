// The redirect response, compared byte for byte with the response it must be.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "redirect.h"

namespace {

std::string expected_response(const std::string& location)
{
    return "HTTP/1.1 301 Moved Permanently\r\n"
           "Location: " +
           location +
           "\r\n"
           "Content-Length: 0\r\n"
           "Cache-Control: no-store\r\n"
           "Connection: close\r\n"
           "\r\n";
}

std::string format(const std::string& host, const std::string& path, int port)
{
    char response_text[response_text_size];
    std::memset(response_text, 'X', sizeof response_text);
    const std::size_t len = format_response(response_text, host.c_str(), path.c_str(), port);
    EXPECT_LT(len, sizeof response_text);
    EXPECT_EQ(response_text[len], '\0');
    return std::string(response_text, len);
}

struct format_case {
    const char* name;
    std::string host;
    std::string path;
    int port;
    std::string location;
};

} // namespace

TEST(Format, Response)
{
    const std::string host_255(255, 'h');
    const std::string path_1023 = "/" + std::string(1022, 'p');
    const std::string star_path_1023(1023, '*');
    const format_case cases[] = {
        {"defaults", "localhost", "/", 443, "https://localhost/"},
        {"other port shown", "192.0.2.7", "/a?b=1", 444, "https://192.0.2.7:444/a?b=1"},
        {"lowest port", "h", "/", 1, "https://h:1/"},
        {"highest port", "h", "/", 65535, "https://h:65535/"},
        {"asterisk gets a slash", "localhost", "*", 443, "https://localhost/*"},
        {"path never joins the authority", "good.example", "@evil.example/x", 443,
         "https://good.example/@evil.example/x"},
        {"slash before the path, after the port", "h", "x", 8443, "https://h:8443/x"},
        {"IPv6 literal", "[2001:db8::1]", "/", 8443, "https://[2001:db8::1]:8443/"},
        {"escapes go in as they are, not escaped again", "h", "/a%09b?c=%25", 443,
         "https://h/a%09b?c=%25"},
        {"longest host and path, default port", host_255, path_1023, 443,
         "https://" + host_255 + path_1023},
        {"longest response: port, slash added", host_255, star_path_1023, 65535,
         "https://" + host_255 + ":65535/" + star_path_1023},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format(c.host, c.path, c.port), expected_response(c.location));
    }
}

TEST(Format, LongestResponseIsWhole)
{
    const std::string response = format(std::string(255, 'h'), std::string(1023, '*'), 10000);
    EXPECT_EQ(response.size(), 1402U);
    EXPECT_EQ(response.substr(response.size() - 4), "\r\n\r\n");
}
