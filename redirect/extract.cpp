// Taking the host and the path that a redirect names from the request head, each in the form
// that a URI may hold it.
#include <strings.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "redirect.h"

namespace {

// The line feed makes "Host" match only as a header name of its own line.
constexpr std::string_view host_key = "\nhost:";
constexpr std::string_view absolute_scheme = "http://";
constexpr std::string_view default_host = "localhost";
constexpr std::string_view default_path = "/";
// A percent-escape, "%" and two hex digits (RFC 3986, section 2.1), upper-case as it advises.
constexpr std::size_t escape_len = 3;
constexpr std::string_view hex_digits = "0123456789ABCDEF";
// The longest IPv6 address in text, "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", and its
// brackets: a literal of an address fits whole in the host.
constexpr std::size_t ipv6_literal_len_max = 47;

static_assert(default_host.size() < redirect_host_size && default_path.size() < redirect_path_size);
static_assert(ipv6_literal_len_max < redirect_host_size, "an IPv6 literal could be cut");
static_assert(escape_len < redirect_path_size, "the first byte of a target, escaped, fits");

// At most `len` characters of `text` from `from`, or none past its end. std::string_view's substr
// would throw there, through a handler of the C++ library that the daemon is linked without.
constexpr std::string_view slice(std::string_view text, std::size_t from,
                                 std::size_t len = std::string_view::npos)
{
    from = std::min(from, text.size());
    return {text.data() + from, std::min(len, text.size() - from)};
}

constexpr bool ends_host_value(char c)
{
    return c == '\r' || c == '\n' || c == ' ' || c == '\t';
}

// A tab does not end the target: it is escaped in the path like any other control byte.
constexpr bool ends_target(char c)
{
    return c == '\r' || c == '\n' || c == ' ';
}

// The classes of characters of RFC 3986, section 2, as bits of each ASCII byte; none holds a
// byte from 0x80 up. One table keeps the many tests of the grammar small on every CPU.
enum char_class : unsigned char {
    digit = 1U,
    hex_digit = 2U,
    unreserved = 4U,
    sub_delim = 8U,
    // The rest of what stands in a path, a query and a fragment (RFC 3986, sections 3.3 to 3.5):
    // pchar, "/" and "?". A "#" stands once, where the fragment begins; a "%" only where it
    // begins an escape.
    path_other = 16U,
};

constexpr std::array<unsigned char, 128> char_classes = [] {
    std::array<unsigned char, 128> classes{};
    const auto mark = [&classes](std::string_view chars, unsigned bits) {
        for (const char c : chars) {
            classes[static_cast<unsigned char>(c)] |= static_cast<unsigned char>(bits);
        }
    };
    mark("0123456789", digit | hex_digit | unreserved);
    mark("abcdefABCDEF", hex_digit | unreserved);
    mark("ghijklmnopqrstuvwxyzGHIJKLMNOPQRSTUVWXYZ-._~", unreserved);
    mark("!$&'()*+,;=", sub_delim);
    mark(":@/?", path_other);
    return classes;
}();

constexpr bool is_in(char c, unsigned classes)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte < char_classes.size() && (char_classes[byte] & classes) != 0;
}

constexpr bool begins_escape(std::string_view text, std::size_t at)
{
    return text[at] == '%' && at + 2 < text.size() && is_in(text[at + 1], hex_digit) &&
           is_in(text[at + 2], hex_digit);
}

// A reg-name (RFC 3986, section 3.2.2), whose grammar holds every IPv4 address too.
constexpr bool is_reg_name(std::string_view text)
{
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (begins_escape(text, at)) {
            at += escape_len - 1;
        } else if (!is_in(text[at], unreserved | sub_delim)) {
            return false;
        }
    }
    return true;
}

// Four numbers from 0 to 255, written without a leading zero, between dots.
constexpr bool is_ipv4(std::string_view text)
{
    std::size_t at = 0;
    for (int octet = 0;; ++octet) {
        const std::size_t start = at;
        int value = 0;
        while (at < text.size() && at - start < 4 && is_in(text[at], digit)) {
            value = value * 10 + (text[at++] - '0');
        }
        if (at == start || value > 255 || (at - start > 1 && text[start] == '0')) {
            return false;
        }
        if (octet == 3) {
            return at == text.size();
        }
        if (at == text.size() || text[at++] != '.') {
            return false;
        }
    }
}

// Eight groups of 1 to 4 hex digits, of which one "::" stands for one or more, and the last two
// may be written as an IPv4 address: the nine forms of RFC 3986's IPv6address.
constexpr bool is_ipv6(std::string_view text)
{
    int groups = 0;
    bool compressed = text.size() >= 2 && text[0] == ':' && text[1] == ':';
    std::size_t at = compressed ? 2 : 0;
    while (at < text.size()) {
        std::size_t end = at;
        while (end < text.size() && end - at < 5 && is_in(text[end], hex_digit)) {
            ++end;
        }
        if (end < text.size() && text[end] == '.') {
            return is_ipv4(slice(text, at)) && (compressed ? groups + 2 <= 7 : groups + 2 == 8);
        }
        if (end == at || end - at > 4) {
            return false;
        }
        ++groups;
        if (end == text.size()) {
            break;
        }
        if (text[end] != ':' || end + 1 == text.size()) {
            return false;
        }
        at = end + 1;
        if (text[at] == ':') {
            if (compressed) {
                return false;
            }
            compressed = true;
            ++at;
        }
    }
    return compressed ? groups <= 7 : groups == 8;
}

// "v", a version in hex, "." and the address (RFC 3986, section 3.2.2).
constexpr bool is_ipv_future(std::string_view text)
{
    std::size_t at = 1;
    while (at < text.size() && is_in(text[at], hex_digit)) {
        ++at;
    }
    if ((text[0] != 'v' && text[0] != 'V') || at == 1 || at + 1 >= text.size() || text[at] != '.') {
        return false;
    }
    for (++at; at < text.size(); ++at) {
        if (!is_in(text[at], unreserved | sub_delim) && text[at] != ':') {
            return false;
        }
    }
    return true;
}

constexpr bool is_ip_literal(std::string_view text)
{
    if (text.size() < 3 || text.front() != '[' || text.back() != ']') {
        return false;
    }
    const std::string_view inside = slice(text, 1, text.size() - 2);
    return is_ipv6(inside) || is_ipv_future(inside);
}

static_assert(is_ipv6("::") && is_ipv6("::1") && is_ipv6("1::") && is_ipv6("1:2:3:4:5:6:7:8") &&
              is_ipv6("1:2:3:4:5:6:7::") && is_ipv6("::ffff:192.0.2.1") &&
              is_ipv6("1:2:3:4:5:6:192.0.2.1") && is_ipv6("::1:2:3:4:5:6:7"));
static_assert(!is_ipv6(":::") && !is_ipv6("1::2::3") && !is_ipv6("1:2:3:4:5:6:7:8:9") &&
              !is_ipv6("1:2:3:4:5:6:7") && !is_ipv6("12345::") && !is_ipv6("1:") &&
              !is_ipv6(":1") && !is_ipv6("::1.2.3.04") && !is_ipv6("::1.2.3.4:5") &&
              !is_ipv6("1:2:3:4:5:6:7:1.2.3.4") && !is_ipv6("::256.0.0.1") && !is_ipv6("1.2.3.4") &&
              !is_ipv6("::1.2.3") && !is_ipv6("1::2:"));
static_assert(is_ip_literal("[v1.a:b]") && !is_ip_literal("[v1.]") && !is_ip_literal("[v.a]") &&
              !is_ip_literal("[::1") && !is_ip_literal("[]"));
static_assert(is_reg_name("a-b.example") && is_reg_name("caf%C3%A9") && !is_reg_name("a%4") &&
              !is_reg_name("u@h") && !is_reg_name("a/b") && !is_reg_name("caf\xc3\xa9"));

void copy_value(std::span<char> out, std::string_view value)
{
    const std::size_t len = std::min(value.size(), out.size() - 1);
    std::memcpy(out.data(), value.data(), len);
    out[len] = '\0';
}

// The host that `value`, a Host header's value or an absolute target's authority, names: a
// bracketed IP literal, or else all before the first colon, followed by nothing or by a colon
// and the digits of a port, which go (RFC 9110, section 7.2; RFC 3986, section 3.2.2). Empty
// where the value is not that: a value with userinfo, a "/", "?" or "#", a control byte, a
// bracket that does not close, or an IPv6 address without brackets names no host.
std::string_view host_of(std::string_view value)
{
    std::size_t host_end = value.find(':');
    if (!value.empty() && value[0] == '[') {
        const std::size_t literal_end = value.find(']');
        if (literal_end == std::string_view::npos) {
            return {};
        }
        host_end = literal_end + 1;
    }
    const std::string_view host = slice(value, 0, host_end);
    const std::string_view rest = slice(value, host.size());
    bool port_ok = rest.empty() || rest[0] == ':';
    for (std::size_t at = 1; at < rest.size(); ++at) {
        port_ok = port_ok && is_in(rest[at], digit);
    }
    const bool host_ok =
        (!host.empty() && host[0] == '[') ? is_ip_literal(host) : is_reg_name(host);
    return port_ok && host_ok ? host : std::string_view();
}

// An invalid host is answered as a missing one is: RFC 9112, section 3.2, gives a server the same
// answer for both (a 400), and this one always redirects, so it names the default host. It is
// not escaped instead: RFC 3986 escapes a host only for UTF-8, and a browser refuses a host
// that decodes to "@" or "/". A host over the limit keeps its first 255 characters, cut before an
// escape that would not fit whole; an IP literal that long (only IPvFuture can be) would lose its
// "]", and names none.
void take_host(std::string_view value, std::span<char, redirect_host_size> redirect_host)
{
    std::string_view host = host_of(value);
    if (host.size() > redirect_host.size() - 1) {
        std::size_t len = redirect_host.size() - 1;
        if (host[len - 1] == '%') {
            len -= 1;
        } else if (host[len - 2] == '%') {
            len -= 2;
        }
        host = host[0] == '[' ? std::string_view() : slice(host, 0, len);
    }
    copy_value(redirect_host, host.empty() ? default_host : host);
}

// The value of the first header line named "Host", empty when there is none: only the first
// Host line counts, even when it is empty.
std::string_view host_value(std::string_view head)
{
    // Only a line feed can begin the key, so the comparison is made at each one alone, not at
    // every byte of a long request line.
    std::size_t at = 0;
    while (at + host_key.size() <= head.size() &&
           (head[at] != '\n' ||
            strncasecmp(head.data() + at, host_key.data(), host_key.size()) != 0)) {
        ++at;
    }
    if (at + host_key.size() > head.size()) {
        return {};
    }
    std::size_t value_start = at + host_key.size();
    while (value_start < head.size() && (head[value_start] == ' ' || head[value_start] == '\t')) {
        ++value_start;
    }
    std::size_t value_end = value_start;
    while (value_end < head.size() && !ends_host_value(head[value_end])) {
        ++value_end;
    }
    return slice(head, value_start, value_end - value_start);
}

// The request target: after the first space, up to a space, CR or LF.
std::string_view request_target(std::string_view head)
{
    const std::size_t space = head.find(' ');
    if (space == std::string_view::npos) {
        return {};
    }
    std::size_t target_end = space + 1;
    while (target_end < head.size() && !ends_target(head[target_end])) {
        ++target_end;
    }
    return slice(head, space + 1, target_end - (space + 1));
}

// Each byte of `target` that cannot stand where it is becomes an escape of upper-case hex digits
// (RFC 3986, section 2.1), so that the Location is a URI whatever the client sent: RFC 9112,
// section 3, allows a redirect for an invalid target "with the request-target properly encoded".
// An escape the client sent stays as it is, never escaped again. The limit counts what is
// written, and the path ends before a byte or escape that would not fit whole.
void take_path(std::string_view target, std::span<char, redirect_path_size> redirect_path)
{
    if (target.empty()) {
        copy_value(redirect_path, default_path);
        return;
    }
    std::size_t len = 0;
    bool in_fragment = false;
    for (std::size_t at = 0; at < target.size();) {
        const char c = target[at];
        if (is_in(c, unreserved | sub_delim | path_other) || (c == '#' && !in_fragment)) {
            if (len + 1 > redirect_path.size() - 1) {
                break;
            }
            redirect_path[len++] = c;
            in_fragment = in_fragment || c == '#';
            ++at;
            continue;
        }
        if (len + escape_len > redirect_path.size() - 1) {
            break;
        }
        if (begins_escape(target, at)) {
            std::memcpy(redirect_path.data() + len, target.data() + at, escape_len);
            at += escape_len;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            redirect_path[len] = '%';
            redirect_path[len + 1] = hex_digits[byte >> 4U];
            redirect_path[len + 2] = hex_digits[byte & 0xFU];
            ++at;
        }
        len += escape_len;
    }
    redirect_path[len] = '\0';
}

} // namespace

void extract_target(std::span<const char, request_head_size> request_head,
                    std::span<char, redirect_host_size> redirect_host,
                    std::span<char, redirect_path_size> redirect_path)
{
    // The text ends at the first zero byte; the bound keeps a head without one inside its buffer.
    const std::string_view head(request_head.data(),
                                strnlen(request_head.data(), request_head.size() - 1));
    const std::string_view target = request_target(head);
    // An absolute-form target (RFC 9112, section 3.2.2) names the host, and the Host line is
    // ignored, as an origin server must. Its authority ends at the first "/", "?" or "#" (RFC
    // 3986, section 3.2): in "http://h.example?x=1" the query is kept, and the response puts a
    // "/" before it.
    if (target.size() > absolute_scheme.size() &&
        strncasecmp(target.data(), absolute_scheme.data(), absolute_scheme.size()) == 0) {
        // Without a "/", "?" or "#", the authority runs to the end and the target names no path.
        const std::size_t authority_end = target.find_first_of("/?#", absolute_scheme.size());
        take_host(slice(target, absolute_scheme.size(), authority_end - absolute_scheme.size()),
                  redirect_host);
        take_path(slice(target, authority_end), redirect_path);
        return;
    }
    take_host(host_value(head), redirect_host);
    take_path(target, redirect_path);
}
