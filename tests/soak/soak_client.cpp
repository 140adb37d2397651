// The hostile crowd of the soak test: one epoll loop that drives many thousands of TCP clients
// against the daemon on 127.0.0.1:80, of several kinds, and checks every answer byte for byte.
//
// Kinds (each with a few variants):
//   whole     a complete request head in one send, in many host, port and path forms
//   bytewise  the same heads, one byte per send (TCP_NODELAY), paced
//   oversize  heads over 2047 bytes: answered from their first 2047 bytes
//   binary    raw bytes in the path or host, and garbage without spaces
//   zero      a zero byte that hides the rest of the head
//   silent    sends nothing, or an unfinished head, and waits to be cut off by the daemon
//   reset     resets the connection at once (SO_LINGER 0 and close)
// Every client of the first five kinds must get exactly its redirect and then end of stream;
// a silent client must get nothing and be closed after about 4 s. Each expected answer is
// built with the head, so a head carries its client's number wherever the answer can show it.
//
// Connection starts are gated on the daemon's accept queue (read from /proc/net/tcp) so that
// its backlog of 16 does not overflow into SYN retries; a connect that still takes over 0.9 s
// is counted as retried, and one that does not complete in 10 s fails.
//
// Prints a table of figures and exits 0 when every client behaved as expected, 1 otherwise,
// 2 on a usage error.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

// ------------------------------------------------------------------ settings

struct Settings {
    long count = 100000;
    int concurrency = 1000;
    std::uint64_t seed = 1;
    int https_port = 443;
    int crowd = 900;          // silent clients started in a row in each wave
    long crowd_every = 25000; // one wave at the start of every so many connections
    double time_limit = 720;  // no connection starts after this many seconds
    int gate = 10;            // accept queue plus own handshakes in flight, at most
    // Weights of the kinds outside the waves, in the order of `Kind`.
    std::array<int, 7> mix{55, 8, 10, 8, 8, 1, 10};
};

enum Kind : std::uint8_t { whole, bytewise, oversize, binary, zero, silent, reset, kind_count };
constexpr std::array<const char*, kind_count> kind_names{"whole", "bytewise", "oversize", "binary",
                                                         "zero",  "silent",   "reset"};

constexpr double connect_limit = 10.0;  // seconds for the handshake
constexpr double answer_limit = 15.0;   // seconds from the start for the whole exchange
constexpr double cut_off_low = 3.5;     // a silent client is closed by the 4 s alarm: not sooner
constexpr double cut_off_high = 14.0;   // and not much later (the accept may wait a little)
constexpr double retried_connect = 0.9; // a first SYN retry comes after 1 s
constexpr std::size_t receive_cap = 8192;
constexpr std::size_t head_limit = 2047; // bytes of head the daemon reads at most
constexpr std::size_t host_limit = 255;
constexpr std::size_t path_limit = 1023;

double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ------------------------------------------------------------------ plans

// The characters of RFC 3986 that a host names (a reg-name's, "%" aside) and that stand as they
// are in a path, a query or a fragment ("#" and "%" aside).
constexpr std::string_view host_characters = "abcdefghijklmnopqrstuvwxyz"
                                             "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=";

bool stands_in_path(char c)
{
    return host_characters.find(c) != std::string_view::npos || c == ':' || c == '@' || c == '/' ||
           c == '?';
}

bool is_hex(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// A target as the redirect carries it: each byte that may not stand there as "%XX", an escape
// the client sent and the first "#" as they are. The targets here never reach the length limit.
std::string escaped_path(std::string_view target)
{
    std::string out;
    bool in_fragment = false;
    for (std::size_t at = 0; at < target.size(); ++at) {
        const char c = target[at];
        if (c == '%' && at + 2 < target.size() && is_hex(target[at + 1]) &&
            is_hex(target[at + 2])) {
            out += c;
        } else if (stands_in_path(c) || (c == '#' && !in_fragment)) {
            out += c;
            in_fragment = in_fragment || c == '#';
        } else {
            std::array<char, 4> escape{};
            (void)std::snprintf(escape.data(), escape.size(), "%%%02X",
                                static_cast<unsigned char>(c));
            out += escape.data();
        }
    }
    return out;
}

// What one client does and what it must get.
struct Plan {
    Kind kind = whole;
    const char* variant = "";
    std::string head;        // bytes to send
    bool half_close = false; // shutdown(SHUT_WR) once everything is sent
    std::string expected;    // the exact answer; empty for silent and reset clients
};

class Planner {
  public:
    explicit Planner(const Settings& settings)
        : settings_(settings), rng_(settings.seed), mix_(settings.mix.begin(), settings.mix.end())
    {
    }

    Plan for_client(long n)
    {
        if (settings_.crowd > 0 && settings_.crowd_every > 0 &&
            n % settings_.crowd_every < settings_.crowd) {
            return silent_plan(n, "crowd");
        }
        switch (static_cast<Kind>(mix_(rng_))) {
        case whole:
            return complete_plan(n, whole);
        case bytewise:
            return complete_plan(n, bytewise);
        case oversize:
            return oversize_plan(n);
        case binary:
            return binary_plan(n);
        case zero:
            return zero_plan(n);
        case silent:
            return silent_plan(n, nullptr);
        case reset:
        case kind_count:
            break;
        }
        return reset_plan(n);
    }

  private:
    std::size_t below(std::size_t bound)
    {
        return std::uniform_int_distribution<std::size_t>(0, bound - 1)(rng_);
    }

    std::size_t between(std::size_t low, std::size_t high)
    {
        return std::uniform_int_distribution<std::size_t>(low, high)(rng_);
    }

    // Bytes 1..255 other than those in `excluded`.
    std::string random_bytes(std::size_t len, std::string_view excluded)
    {
        std::string out;
        out.reserve(len);
        while (out.size() < len) {
            const char c = static_cast<char>(between(1, 255));
            if (excluded.find(c) == std::string_view::npos) {
                out += c;
            }
        }
        return out;
    }

    std::string answer(std::string_view host, std::string_view path) const
    {
        std::string out = "HTTP/1.1 301 Moved Permanently\r\nLocation: https://";
        out += host;
        if (settings_.https_port != 443) {
            out += ':';
            out += std::to_string(settings_.https_port);
        }
        out += path;
        out += "\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
        return out;
    }

    // A complete head in one of many forms: Host lines with and without ports, IPv4 and
    // bracketed IPv6 literals, odd case and spacing, decoys, no host; origin, absolute,
    // asterisk, relative and empty targets. Either the host or the path carries `n`. Heads
    // sent byte by byte leave out the two forms that make them a kilobyte long: each byte
    // costs a wake-up of the worker, and the oversize kind covers long heads.
    Plan complete_plan(long n, Kind kind)
    {
        const bool short_forms = kind == bytewise;
        static constexpr std::array<const char*, 8> methods{"GET",  "POST",  "HEAD",    "PUT",
                                                            "BREW", "PATCH", "OPTIONS", "DELETE"};
        const std::string id = std::to_string(n);
        // Two groups of an IPv6 address, of at most four hex digits each.
        std::array<char, 16> hex_digits{};
        auto hex_end = std::to_chars(hex_digits.begin(), hex_digits.end(), n >> 16, 16).ptr;
        *hex_end++ = ':';
        hex_end = std::to_chars(hex_end, hex_digits.end(), n & 0xffff, 16).ptr;
        const std::string hex(hex_digits.begin(), hex_end);
        std::string host_lines;
        std::string host;
        std::size_t host_form = below(14);
        if (short_forms && host_form == 12) {
            host_form = 0;
        }
        switch (host_form) {
        case 0:
            host_lines = "Host: h" + id + ".example\r\n";
            host = "h" + id + ".example";
            break;
        case 1:
            host_lines = "Host: h" + id + ".example:" + std::to_string(between(1, 65535)) + "\r\n";
            host = "h" + id + ".example";
            break;
        case 2:
            host_lines = "hOsT:\t h" + id + ".Example \r\n";
            host = "h" + id + ".Example";
            break;
        case 3: {
            const auto un = static_cast<unsigned long>(n);
            host = "10." + std::to_string((un >> 16U) & 255U) + "." +
                   std::to_string((un >> 8U) & 255U) + "." + std::to_string(un & 255U);
            host_lines = "Host: " + host + ":8080\r\n";
            break;
        }
        case 4:
            host = "[2001:db8::" + hex + "]";
            host_lines = "Host: " + host + ":" + std::to_string(between(1, 65535)) + "\r\n";
            break;
        case 5:
            host = "[fe80::" + hex + ":1]";
            host_lines = "Host: " + host + "\r\n";
            break;
        case 6:
            host_lines = "User-Agent: soak/1\r\nAccept: */*\r\n";
            break;
        case 7:
            host_lines = "Host:\r\n";
            break;
        case 8:
            host_lines = "Host: :8080\r\n";
            break;
        case 9:
            host_lines = "X-Host: evil" + id + ".example\r\nHost: h" + id + ".example\r\n";
            host = "h" + id + ".example";
            break;
        case 10:
            host_lines = "Host: first" + id + ".example\r\nHost: second" + id + ".example\r\n";
            host = "first" + id + ".example";
            break;
        case 11:
            host_lines = "Accept: */*\r\nhost: h" + id + ".example\r\nAccept-Language: en\r\n";
            host = "h" + id + ".example";
            break;
        case 12: {
            const std::string value = "l" + id + "-" + std::string(300, 'a');
            host_lines = "Host: " + value + "\r\n";
            host = value.substr(0, host_limit);
            break;
        }
        default:
            host_lines = "Host: H" + id + ".EXAMPLE.:443\r\n";
            host = "H" + id + ".EXAMPLE.";
            break;
        }
        const bool host_has_id = !host.empty();
        if (host.empty()) {
            host = "localhost";
        }

        // Target as sent -> path in the answer, and the host that an absolute target names over
        // the Host line; the last three forms carry no number.
        std::string target;
        std::string path;
        std::string target_host;
        std::size_t form = host_has_id ? below(12) : below(8);
        if (short_forms && form == 4) {
            form = 0;
        }
        switch (form) {
        case 0:
            target = "/p/" + id + "?q=" + id + "&r=%20x";
            path = target;
            break;
        case 1:
            target = "http://other" + id + ".example:8080/abs/" + id + "?x=1";
            path = "/abs/" + id + "?x=1";
            target_host = "other" + id + ".example";
            break;
        case 2:
            target = "@evil" + id + ".example/x";
            path = "/" + target;
            break;
        case 3:
            target = "/tab\t" + id;
            path = "/tab%09" + id;
            break;
        case 4: {
            target = "/" + id + "/" + std::string(1100, 'x');
            path = target.substr(0, path_limit);
            break;
        }
        case 5:
            target = "rel/" + id;
            path = "/" + target;
            break;
        case 6:
            target = "HtTp://other.example/" + id;
            path = "/" + id;
            target_host = "other.example";
            break;
        case 7:
            target = "/" + id + "#frag;a=b,c";
            path = target;
            break;
        case 8:
            target = "*";
            path = "/*";
            break;
        case 9:
            target = "http://other" + id + ".example";
            path = "/";
            target_host = "other" + id + ".example";
            break;
        case 10:
            path = "/";
            break;
        default:
            target = "/";
            path = "/";
            break;
        }

        if (!target_host.empty()) {
            host = target_host;
        }

        Plan plan;
        plan.kind = kind;
        const std::size_t shape = below(4);
        std::string head = std::string(methods.at(below(methods.size()))) + " " + target;
        if (shape == 0) {
            plan.variant = "lf-request-line";
            head += " HTTP/1.1\n";
        } else if (shape == 1) {
            plan.variant = "no-version";
            head += "\r\n";
        } else {
            plan.variant = "crlf";
            head += " HTTP/1.1\r\n";
        }
        head += host_lines;
        head += "\r\n";
        if (shape == 3) {
            plan.variant = "with-body";
            head += "body that follows the head\r\n\r\nand more";
        }
        plan.head = std::move(head);
        plan.expected = answer(host, path);
        return plan;
    }

    Plan oversize_plan(long n)
    {
        const std::string id = std::to_string(n);
        Plan plan;
        plan.kind = oversize;
        std::string head;
        switch (below(4)) {
        case 0: { // large cookies: the blank line comes after byte 2047
            plan.variant = "cookies";
            head = "GET /o/" + id + "?big HTTP/1.1\r\nHost: o" + id + ".example:80\r\n";
            const std::size_t size = between(2100, 8000);
            for (int i = 0; head.size() < size && i < 1000; ++i) {
                head += "Cookie: c" + std::to_string(i) + "=" + std::string(50, 'v') + "\r\n";
            }
            head += "\r\n";
            plan.expected = answer("o" + id + ".example", "/o/" + id + "?big");
            break;
        }
        case 1: { // no blank line at all
            plan.variant = "no-blank-line";
            head = "POST /o/" + id + " HTTP/1.1\r\nHost: o" + id + ".example\r\n";
            const std::size_t size = between(2100, 6000);
            while (head.size() < size) {
                head += "X-Pad: " + std::string(60, 'p') + "\r\n";
            }
            plan.expected = answer("o" + id + ".example", "/o/" + id);
            break;
        }
        case 2: { // byte 2047 falls inside the Host value
            plan.variant = "host-cut";
            const std::size_t kept = between(1, 60);
            const std::string start = "GET /cut/" + id + " HTTP/1.1\r\nX-Pad: ";
            const std::string host_key = "\r\nHost: ";
            head = start + std::string(head_limit - kept - start.size() - host_key.size(), 'p') +
                   host_key;
            std::string value;
            while (value.size() < 300) {
                value += "abcdefghijklmnopqrstuvwxyz0123456789";
            }
            head += value + "\r\n\r\n";
            plan.expected = answer(value.substr(0, kept), "/cut/" + id);
            break;
        }
        default: { // a target longer than the head limit: the Host line is never read
            plan.variant = "long-target";
            const std::string target = "/" + id + "/" + std::string(between(2100, 3000), 't');
            head = "GET " + target + " HTTP/1.1\r\nHost: never.example\r\n\r\n";
            plan.expected = answer("localhost", target.substr(0, path_limit));
            break;
        }
        }
        plan.head = std::move(head);
        return plan;
    }

    Plan binary_plan(long n)
    {
        const std::string id = std::to_string(n);
        Plan plan;
        plan.kind = binary;
        switch (below(3)) {
        case 0: { // every byte but the ones that end a target comes back, escaped where it must
            plan.variant = "binary-path";
            const std::string raw = random_bytes(between(1, 300), " \r\n");
            plan.head =
                "GET /b/" + id + "/" + raw + " HTTP/1.1\r\nHost: b" + id + ".example\r\n\r\n";
            plan.expected = answer("b" + id + ".example", escaped_path("/b/" + id + "/" + raw));
            break;
        }
        case 1: { // a host of any bytes but its port separator, or of a host's own characters:
                  // named when it is a host, else the default
            plan.variant = "binary-host";
            std::string raw;
            if (below(2) == 0) {
                raw = random_bytes(between(1, 200), " \t\r\n:[%");
            } else {
                for (std::size_t len = between(1, 200); raw.size() < len;) {
                    raw += host_characters[below(host_characters.size())];
                }
            }
            raw += id;
            const bool is_host = raw.find_first_not_of(host_characters) == std::string::npos;
            plan.head = "GET /b/" + id + " HTTP/1.1\r\nHost: " + raw + "\r\n\r\n";
            plan.expected = answer(is_host ? raw.substr(0, host_limit) : "localhost", "/b/" + id);
            break;
        }
        default: { // no space and no line that could start a Host header: the default answer
            plan.variant = "garbage";
            std::string raw = random_bytes(between(1, 3000), " ");
            for (std::size_t i = 1; i < raw.size(); ++i) {
                if (raw[i - 1] == '\n' && (raw[i] == 'h' || raw[i] == 'H')) {
                    raw[i] = 'x';
                }
            }
            plan.head = std::move(raw);
            plan.half_close = true;
            plan.expected = answer("localhost", "/");
            break;
        }
        }
        return plan;
    }

    Plan zero_plan(long n)
    {
        const std::string id = std::to_string(n);
        const std::string host = "z" + id + ".example";
        using namespace std::string_literals;
        Plan plan;
        plan.kind = zero;
        plan.half_close = true;
        switch (below(5)) {
        case 0:
            plan.variant = "in-path";
            plan.head = "GET /z/" + id + "/a\0b HTTP/1.1\r\nHost: "s + host + "\r\n\r\n";
            plan.expected = answer("localhost", "/z/" + id + "/a");
            break;
        case 1:
            plan.variant = "before-blank-line";
            plan.head = "GET /z/" + id + " HTTP/1.1\r\nHost: " + host + "\r\n\0\r\nX: y\r\n\r\n"s;
            plan.expected = answer(host, "/z/" + id);
            break;
        case 2:
            plan.variant = "first-byte";
            plan.head = "\0GET /z/"s + id + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
            plan.expected = answer("localhost", "/");
            break;
        case 3: // the text before the zero byte is all there is, even past 2047 bytes
            plan.variant = "padded";
            plan.half_close = false;
            plan.head = "GET /z/" + id + " HTTP/1.1\r\nHost: " + host + "\r\n\0"s;
            plan.head += random_bytes(between(head_limit, 4000), "");
            plan.expected = answer(host, "/z/" + id);
            break;
        default: { // zero bytes among random bytes of every value, blank lines included
            plan.variant = "random-after";
            plan.head = "GET /z/" + id + " HTTP/1.1\r\nHost: " + host + "\r\n\0"s;
            std::string raw = random_bytes(between(0, 1500), "");
            for (std::size_t i = 0; i < raw.size(); i += between(1, 64)) {
                raw[i] = i % 3 == 0 ? '\0' : '\n';
            }
            plan.head += raw;
            plan.expected = answer(host, "/z/" + id);
            break;
        }
        }
        return plan;
    }

    Plan silent_plan(long n, const char* variant)
    {
        Plan plan;
        plan.kind = silent;
        const std::size_t which = below(3);
        if (which == 0) {
            plan.variant = variant != nullptr ? variant : "nothing";
        } else if (which == 1) {
            plan.variant = variant != nullptr ? variant : "unfinished-head";
            plan.head = "GET /s/" + std::to_string(n) + " HTTP/1.1\r\nHost: s.example\r\n";
        } else {
            plan.variant = variant != nullptr ? variant : "one-byte";
            plan.head = "G";
        }
        return plan;
    }

    Plan reset_plan(long n)
    {
        Plan plan;
        plan.kind = reset;
        const std::size_t which = below(3);
        if (which == 0) {
            plan.variant = "at-once";
        } else if (which == 1) {
            plan.variant = "mid-head";
            plan.head = "GET /r/" + std::to_string(n) + " HTTP/1.1\r\nHo";
        } else {
            plan.variant = "after-head";
            plan.head = "GET /r/" + std::to_string(n) + " HTTP/1.1\r\nHost: r.example\r\n\r\n";
        }
        return plan;
    }

    const Settings& settings_;
    std::mt19937_64 rng_;
    std::discrete_distribution<int> mix_;
};

// ------------------------------------------------------------------ outcomes

enum Outcome : std::uint8_t {
    ok,
    wrong,          // an answer, but not the expected bytes (or bytes to a silent client)
    reset_by_peer,  // the daemon reset a client that should have had its answer
    unanswered,     // closed with nothing sent, or no end of stream within the limit
    connect_failed, // the handshake failed or did not complete
    cut_early,      // a silent client closed before the alarm could have fired
    outcome_count
};
constexpr std::array<const char*, outcome_count> outcome_names{
    "ok", "wrong", "reset", "unanswered", "connfail", "cut-early"};

struct Tally {
    std::array<long, outcome_count> outcomes{};
    long started = 0;
    long retried_connects = 0;
    double longest = 0; // seconds, for the silent clients: the latest cut-off seen
};

struct VariantCount {
    Kind kind;
    const char* variant;
    long started;
    long failed;
};

// ------------------------------------------------------------------ the loop

struct Connection {
    int fd = -1;
    long number = -1;
    Plan plan;
    std::size_t sent = 0;
    std::string received;
    double started = 0;
    double connected = 0;
    bool connecting = true;
    double byte_gap = 0; // bytewise: seconds between rounds of one-byte sends
    std::size_t bytes_per_round = 1;
};

struct Timer {
    double at;
    std::size_t slot;
    long number;
    bool deadline; // otherwise: the next byte of a bytewise head is due
    bool operator>(const Timer& other) const
    {
        return at > other.at;
    }
};

class Driver {
  public:
    explicit Driver(const Settings& settings)
        : settings_(settings), planner_(settings),
          slots_(static_cast<std::size_t>(settings.concurrency))
    {
        for (std::size_t i = slots_.size(); i > 0; --i) {
            free_.push_back(i - 1);
        }
    }

    int run()
    {
        epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
        proc_tcp_ = open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
        if (epoll_fd_ < 0 || proc_tcp_ < 0) {
            std::perror("soak_client: epoll or /proc/net/tcp");
            return 2;
        }
        begin_ = now();
        std::vector<epoll_event> events(256);
        while (next_ < settings_.count || free_.size() < slots_.size()) {
            const double t = now();
            bool gated = false;
            if (next_ < settings_.count && t - begin_ >= settings_.time_limit) {
                stopped_early_ = settings_.count - next_;
                next_ = settings_.count; // the rest are reported as never started
            }
            if (next_ < settings_.count && !free_.empty()) {
                gated = !start_some();
            }
            // The daemon takes a millisecond or more for each connection: a gated loop need
            // not look at the accept queue more often than every 2 ms.
            const int wait_ms = gated ? std::min(2, timeout_ms()) : timeout_ms();
            const int ready =
                epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), wait_ms);
            for (int i = 0; i < ready; ++i) {
                const auto& event = events[static_cast<std::size_t>(i)];
                on_event(event.data.u64, event.events);
            }
            run_timers();
        }
        duration_ = now() - begin_;
        (void)close(proc_tcp_);
        (void)close(epoll_fd_);
        return report();
    }

  private:
    // Accept queue length of the listener on port 80, from the first line after the header
    // of /proc/net/tcp (listeners come first; every line is 150 bytes). Where that cannot be
    // read the gate is blind, which the report shows: the clients still run, but SYN retries
    // may slow them.
    long accept_queue()
    {
        std::array<char, 301> text{};
        const ssize_t got = pread(proc_tcp_, text.data(), 300, 0);
        const std::string_view line(text.data() + 150, 150);
        // "   0: 00000000:0050 00000000:0000 0A 00000000:00000003 ..."
        if (got != 300 || line.find(":0050 ") == std::string_view::npos ||
            line.find(" 0A ") == std::string_view::npos) {
            ++blind_reads_;
            return 0;
        }
        const std::size_t queue = line.find(" 0A ") + 4 + 9;
        long value = 0;
        (void)std::from_chars(line.data() + queue, line.data() + queue + 8, value, 16);
        return value;
    }

    // Starts connections while there is room in the accept queue; false when gated.
    bool start_some()
    {
        const long room = settings_.gate - accept_queue() - handshakes_;
        if (room <= 0) {
            return false;
        }
        for (long i = 0; i < room && next_ < settings_.count && !free_.empty(); ++i) {
            start(next_++);
        }
        return true;
    }

    void start(long number)
    {
        const std::size_t slot = free_.back();
        free_.pop_back();
        Connection& c = slots_[slot];
        c = Connection{};
        c.number = number;
        c.plan = planner_.for_client(number);
        c.started = now();
        Tally& tally = tallies_.at(c.plan.kind);
        ++tally.started;
        count_variant(c.plan, false);

        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) {
            std::perror("soak_client: socket");
            finish(slot, connect_failed);
            return;
        }
        const int one = 1;
        (void)setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(80);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ++open_;
        peak_open_ = std::max(peak_open_, open_);
        ++handshakes_;
        if (connect(c.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 &&
            errno != EINPROGRESS) {
            note_error("connect", errno);
            finish(slot, connect_failed);
            return;
        }
        epoll_event event{};
        event.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        event.data.u64 = slot;
        (void)epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c.fd, &event);
        const double limit = c.plan.kind == silent ? cut_off_high : answer_limit;
        timers_.push(Timer{c.started + limit, slot, number, true});
    }

    void on_event(std::uint64_t slot_id, std::uint32_t events)
    {
        const auto slot = static_cast<std::size_t>(slot_id);
        Connection& c = slots_[slot];
        if (c.fd < 0) {
            return;
        }
        if (c.connecting) {
            if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) {
                return;
            }
            int error = 0;
            socklen_t len = sizeof error;
            (void)getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len);
            if (error != 0) {
                note_error("connect", error);
                finish(slot, connect_failed);
                return;
            }
            on_connected(slot);
            return;
        }
        if ((events & EPOLLOUT) != 0 && c.plan.kind != bytewise) {
            send_rest(slot);
            if (c.fd < 0) {
                return;
            }
        }
        if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
            receive(slot);
        }
    }

    void on_connected(std::size_t slot)
    {
        Connection& c = slots_[slot];
        c.connecting = false;
        --handshakes_;
        c.connected = now();
        if (c.connected - c.started > retried_connect) {
            ++tallies_.at(c.plan.kind).retried_connects;
        }
        if (c.plan.kind == reset) {
            if (!c.plan.head.empty()) {
                (void)send(c.fd, c.plan.head.data(), c.plan.head.size(), MSG_NOSIGNAL);
            }
            const linger abort_close{1, 0};
            (void)setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
            finish(slot, ok);
            return;
        }
        if (c.plan.kind == bytewise) {
            // About half a second for the whole head at most, well inside the daemon's 4 s.
            // Below the loop's 1 ms tick, a round sends several bytes, each in a send of its
            // own (so each its own segment, with TCP_NODELAY).
            const double gap = 0.5 / static_cast<double>(c.plan.head.size());
            c.byte_gap = std::clamp(gap, 0.001, 0.003);
            c.bytes_per_round = static_cast<std::size_t>(std::ceil(0.001 / std::min(gap, 0.001)));
            watch(slot, EPOLLIN | EPOLLRDHUP);
            send_byte(slot);
            return;
        }
        send_rest(slot);
    }

    void watch(std::size_t slot, std::uint32_t events)
    {
        epoll_event event{};
        event.events = events;
        event.data.u64 = slot;
        (void)epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, slots_[slot].fd, &event);
    }

    void all_sent(std::size_t slot)
    {
        Connection& c = slots_[slot];
        if (c.plan.half_close) {
            (void)shutdown(c.fd, SHUT_WR);
        }
        watch(slot, EPOLLIN | EPOLLRDHUP);
    }

    void send_rest(std::size_t slot)
    {
        Connection& c = slots_[slot];
        while (c.sent < c.plan.head.size()) {
            const ssize_t n =
                send(c.fd, c.plan.head.data() + c.sent, c.plan.head.size() - c.sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN) {
                    watch(slot, EPOLLOUT | EPOLLIN | EPOLLRDHUP);
                    return;
                }
                // The daemon closed early: what it sent decides.
                receive(slot);
                return;
            }
            c.sent += static_cast<std::size_t>(n);
        }
        all_sent(slot);
    }

    void send_byte(std::size_t slot)
    {
        Connection& c = slots_[slot];
        for (std::size_t i = 0; i < c.bytes_per_round && c.sent < c.plan.head.size(); ++i) {
            if (send(c.fd, c.plan.head.data() + c.sent, 1, MSG_NOSIGNAL) != 1) {
                break; // tried again next round
            }
            ++c.sent;
        }
        if (c.sent >= c.plan.head.size()) {
            all_sent(slot);
            return;
        }
        timers_.push(Timer{now() + c.byte_gap, slot, c.number, false});
    }

    void receive(std::size_t slot)
    {
        Connection& c = slots_[slot];
        std::array<char, 4096> buffer{};
        for (;;) {
            const ssize_t n = recv(c.fd, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                if (c.received.size() < receive_cap) {
                    c.received.append(buffer.data(), static_cast<std::size_t>(n));
                }
                continue;
            }
            if (n == 0) {
                judge(slot, false);
                return;
            }
            if (errno == EAGAIN || errno == EINTR) {
                return;
            }
            if (errno == ECONNRESET || errno == EPIPE) {
                judge(slot, true);
                return;
            }
            note_error("recv", errno);
            finish(slot, reset_by_peer);
            return;
        }
    }

    // The daemon ended the connection (by end of stream or by a reset): is that right?
    void judge(std::size_t slot, bool by_reset)
    {
        Connection& c = slots_[slot];
        if (c.plan.kind == silent) {
            const double lived = now() - c.connected;
            Tally& tally = tallies_.at(silent);
            tally.longest = std::max(tally.longest, lived);
            if (!c.received.empty()) {
                finish(slot, wrong);
            } else if (by_reset) {
                finish(slot, reset_by_peer);
            } else {
                finish(slot, lived < cut_off_low ? cut_early : ok);
            }
            return;
        }
        if (by_reset) {
            finish(slot, reset_by_peer);
        } else if (c.received.empty()) {
            finish(slot, unanswered); // closed without a word: the alarm, or a dead worker
        } else {
            finish(slot, c.received == c.plan.expected ? ok : wrong);
        }
    }

    void run_timers()
    {
        const double t = now();
        while (!timers_.empty() && timers_.top().at <= t) {
            const Timer timer = timers_.top();
            timers_.pop();
            Connection& c = slots_[timer.slot];
            if (c.fd < 0 || c.number != timer.number) {
                continue; // that client is done
            }
            if (!timer.deadline) {
                send_byte(timer.slot);
            } else if (c.connecting) {
                note_error("connect", ETIMEDOUT);
                finish(timer.slot, connect_failed);
            } else {
                finish(timer.slot, c.received.empty() ? unanswered : wrong);
            }
        }
    }

    int timeout_ms() const
    {
        if (timers_.empty()) {
            return 100;
        }
        const double left = timers_.top().at - now();
        return left <= 0 ? 0 : std::min(static_cast<int>(std::ceil(left * 1000.0)), 100);
    }

    void finish(std::size_t slot, Outcome outcome)
    {
        Connection& c = slots_[slot];
        Tally& tally = tallies_.at(c.plan.kind);
        ++tally.outcomes.at(outcome);
        if (outcome != ok) {
            count_variant(c.plan, true);
            if (samples_ < 8) {
                ++samples_;
                sample(c, outcome);
            }
        }
        if (c.fd >= 0) {
            if (c.connecting) {
                --handshakes_;
            }
            (void)close(c.fd);
            --open_;
        }
        c.fd = -1;
        c.number = -1;
        c.plan = Plan{};
        c.received.clear();
        free_.push_back(slot);
    }

    void count_variant(const Plan& plan, bool failed)
    {
        for (auto& v : variants_) {
            if (v.kind == plan.kind && std::strcmp(v.variant, plan.variant) == 0) {
                (failed ? v.failed : v.started) += 1;
                return;
            }
        }
        variants_.push_back(VariantCount{plan.kind, plan.variant, failed ? 0 : 1, failed ? 1 : 0});
    }

    static std::string printable(std::string_view bytes, std::size_t limit)
    {
        std::string out;
        for (const char ch : bytes.substr(0, limit)) {
            const auto u = static_cast<unsigned char>(ch);
            if (u >= 0x20 && u < 0x7f && ch != '\\') {
                out += ch;
            } else {
                std::array<char, 8> hex{};
                (void)std::snprintf(hex.data(), hex.size(), "\\x%02x", u);
                out += hex.data();
            }
        }
        if (bytes.size() > limit) {
            out += "...";
        }
        return out;
    }

    void sample(const Connection& c, Outcome outcome) const
    {
        (void)std::fprintf(
            stderr,
            "soak_client: client %ld (%s/%s): %s after %.2fs\n  sent     %s\n"
            "  expected %s\n  got      %s\n",
            c.number, kind_names.at(c.plan.kind), c.plan.variant, outcome_names.at(outcome),
            now() - c.started, printable(c.plan.head, 160).c_str(),
            printable(c.plan.expected, 240).c_str(), printable(c.received, 240).c_str());
    }

    void note_error(const char* what, int error)
    {
        if (errors_noted_ < 5) {
            ++errors_noted_;
            (void)std::fprintf(stderr, "soak_client: %s: %s\n", what, std::strerror(error));
        }
    }

    int report() const
    {
        long total = 0;
        long failures = stopped_early_;
        std::printf("%-9s %8s %8s", "kind", "started", "retried");
        for (const char* name : outcome_names) {
            std::printf(" %10s", name);
        }
        std::printf("\n");
        for (std::size_t k = 0; k < kind_count; ++k) {
            const Tally& tally = tallies_.at(k);
            total += tally.started;
            std::printf("%-9s %8ld %8ld", kind_names.at(k), tally.started, tally.retried_connects);
            for (std::size_t o = 0; o < outcome_count; ++o) {
                std::printf(" %10ld", tally.outcomes.at(o));
                if (o != ok) {
                    failures += tally.outcomes.at(o);
                }
            }
            std::printf("\n");
        }
        std::printf("\nvariants (started/failed):");
        for (std::size_t k = 0; k < kind_count; ++k) {
            std::printf("\n  %-9s", kind_names.at(k));
            for (const auto& v : variants_) {
                if (v.kind == k) {
                    std::printf(" %s %ld/%ld", v.variant, v.started, v.failed);
                }
            }
        }
        const long answered_ok = tallies_[whole].outcomes[ok] + tallies_[bytewise].outcomes[ok] +
                                 tallies_[oversize].outcomes[ok] + tallies_[binary].outcomes[ok] +
                                 tallies_[zero].outcomes[ok];
        std::printf("\n\nconnections           %ld in %.1fs (%.0f/s)\n", total, duration_,
                    static_cast<double>(total) / duration_);
        std::printf("exact redirects       %ld\n", answered_ok);
        std::printf("wrong answers         %ld\n",
                    tallies_[whole].outcomes[wrong] + tallies_[bytewise].outcomes[wrong] +
                        tallies_[oversize].outcomes[wrong] + tallies_[binary].outcomes[wrong] +
                        tallies_[zero].outcomes[wrong]);
        std::printf("silent cut off        %ld (latest after %.2fs)\n",
                    tallies_[silent].outcomes[ok], tallies_[silent].longest);
        std::printf("resets sent           %ld\n", tallies_[reset].outcomes[ok]);
        std::printf("peak open connections %ld (limit %d)\n", peak_open_, settings_.concurrency);
        std::printf("accept queue unread  %ld times\n", blind_reads_);
        std::printf("never started         %ld (time limit %.0fs)\n", stopped_early_,
                    settings_.time_limit);
        std::printf("client failures       %ld\n", failures);
        (void)std::fflush(stdout);
        return failures == 0 ? 0 : 1;
    }

    const Settings& settings_;
    Planner planner_;
    std::vector<Connection> slots_;
    std::vector<std::size_t> free_;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
    std::array<Tally, kind_count> tallies_{};
    std::vector<VariantCount> variants_;
    int epoll_fd_ = -1;
    int proc_tcp_ = -1;
    long next_ = 0;
    long open_ = 0;
    long peak_open_ = 0;
    long handshakes_ = 0;
    long stopped_early_ = 0;
    long blind_reads_ = 0;
    int samples_ = 0;
    int errors_noted_ = 0;
    double begin_ = 0;
    double duration_ = 0;
};

// ------------------------------------------------------------------ command line

bool parse_number(std::string_view text, long& out)
{
    const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
    return result.ec == std::errc{} && result.ptr == text.data() + text.size();
}

bool parse_mix(std::string_view text, std::array<int, 7>& mix)
{
    // "whole=55,bytewise=8,..." ; kinds not named keep their weight.
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) {
            return false;
        }
        const std::string_view name = item.substr(0, equals);
        long weight = 0;
        if (!parse_number(item.substr(equals + 1), weight) || weight < 0 || weight > 1000000) {
            return false;
        }
        const auto* const found = std::find(kind_names.begin(), kind_names.end(), name);
        if (found == kind_names.end()) {
            return false;
        }
        mix.at(static_cast<std::size_t>(found - kind_names.begin())) = static_cast<int>(weight);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    }
    return std::any_of(mix.begin(), mix.end(), [](int w) { return w > 0; });
}

int usage()
{
    (void)std::fprintf(
        stderr, "usage: soak_client [--count N] [--concurrency N] [--seed N] [--https-port N]\n"
                "                   [--crowd N] [--crowd-every N] [--time-limit SECONDS]\n"
                "                   [--gate N] [--mix kind=weight,...]\n"
                "kinds: whole bytewise oversize binary zero silent reset\n");
    return 2;
}

bool parse(int argc, char** argv, Settings& s)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        const std::string_view value = argv[i + 1];
        long number = 0;
        if (flag == "--mix") {
            if (!parse_mix(value, s.mix)) {
                return false;
            }
            continue;
        }
        if (!parse_number(value, number) || number < 0) {
            return false;
        }
        if (flag == "--count") {
            s.count = number;
        } else if (flag == "--concurrency" && number > 0 && number <= 100000) {
            s.concurrency = static_cast<int>(number);
        } else if (flag == "--seed") {
            s.seed = static_cast<std::uint64_t>(number);
        } else if (flag == "--https-port" && number >= 1 && number <= 65535) {
            s.https_port = static_cast<int>(number);
        } else if (flag == "--crowd" && number <= 100000) {
            s.crowd = static_cast<int>(number);
        } else if (flag == "--crowd-every" && number > 0) {
            s.crowd_every = number;
        } else if (flag == "--time-limit" && number > 0) {
            s.time_limit = static_cast<double>(number);
        } else if (flag == "--gate" && number > 0 && number <= 1000) {
            s.gate = static_cast<int>(number);
        } else {
            return false;
        }
    }
    return argc % 2 == 1;
}

} // namespace

int main(int argc, char** argv)
{
    Settings settings;
    if (!parse(argc, argv, settings)) {
        return usage();
    }
    // One descriptor per open client, and a few more.
    rlimit files{};
    (void)getrlimit(RLIMIT_NOFILE, &files);
    const auto wanted = static_cast<rlim_t>(settings.concurrency) + 64;
    if (files.rlim_cur < wanted) {
        files.rlim_cur = std::min(wanted, files.rlim_max);
        (void)setrlimit(RLIMIT_NOFILE, &files);
        if (files.rlim_cur < wanted) {
            (void)std::fprintf(stderr, "soak_client: cannot open %d descriptors\n",
                               settings.concurrency);
            return 2;
        }
    }
    Driver driver(settings);
    return driver.run();
}
