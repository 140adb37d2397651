// The start helper's command line, and a user's ids in a line of /etc/passwd.
#include <cstddef>
#include <span>
#include <string_view>

#include "start.h"

namespace {

constexpr std::string_view nproc_option = "--nproc=";
constexpr std::string_view supervise_option = "--supervise";

// Reads `text` as a whole number from 0 to `most`: decimal digits alone, at least one, no sign
// and no blank (strtoul would take " +12"). Leading zeros are taken, as the C library takes
// them in /etc/passwd.
constexpr bool read_whole_number(std::string_view text, unsigned long most, unsigned long& value)
{
    if (text.empty()) {
        return false;
    }
    unsigned long number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const auto digit = static_cast<unsigned long>(c - '0');
        if (number > (most - digit) / 10) {
            return false; // past `most`, which also keeps the sum from wrapping
        }
        number = number * 10 + digit;
    }
    value = number;
    return true;
}

constexpr bool takes(std::string_view text, unsigned long most)
{
    unsigned long value = 0;
    return read_whole_number(text, most, value);
}
static_assert(takes("0", 9) && takes("4294967294", 4294967294) && takes("007", 7));
static_assert(!takes("", 9) && !takes("10", 9) && !takes("4294967295", 4294967294));
static_assert(!takes("-1", 9) && !takes("+1", 9) && !takes(" 1", 9) && !takes("1 ", 9));

// Not string_view's starts_with, whose substr checks its bounds and may throw: without inlining
// (a debug build) that brings the C++ library's exceptions in.
constexpr bool begins_with(std::string_view text, std::string_view head)
{
    return text.size() >= head.size() && std::string_view(text.data(), head.size()) == head;
}
static_assert(begins_with("--nproc=8", "--nproc=") && !begins_with("--nproc", "--nproc="));

} // namespace

start_request read_start_request(std::span<const char* const> arguments)
{
    start_request request{start_error::usage, false, nullptr, 0, 0};
    // The options come first, in either order, each at most once.
    std::size_t next = 1;
    bool nproc_given = false;
    for (; next < arguments.size(); ++next) {
        const std::string_view argument = arguments[next];
        if (argument == supervise_option && !request.supervise) {
            request.supervise = true;
        } else if (begins_with(argument, nproc_option) && !nproc_given) {
            std::string_view value = argument;
            value.remove_prefix(nproc_option.size());
            if (!read_whole_number(value, nproc_most, request.nproc) || request.nproc == 0) {
                request.error = start_error::nproc_invalid;
                return request;
            }
            nproc_given = true;
        } else {
            break;
        }
    }
    // A user and a program at least. A user's name is never empty, nor begins with '-': an
    // argument that does is an option the helper does not know, or one given twice, refused
    // rather than taken for a name.
    if (arguments.size() < next + 2 || arguments[next][0] == '-' || arguments[next][0] == '\0') {
        return request;
    }
    request.user = arguments[next];
    request.program_index = next + 1;
    request.error = start_error::none;
    return request;
}

passwd_ids read_passwd_line(std::string_view line, std::string_view user)
{
    passwd_ids ids{false, false, 0, 0};
    // name, password, uid, gid: four fields, each ended by a colon.
    std::string_view fields[4];
    std::size_t count = 0;
    for (std::string_view rest = line; count < 4; ++count) {
        const std::size_t colon = rest.find(':');
        if (colon == std::string_view::npos) {
            break;
        }
        // Not substr, for the reason begins_with gives.
        fields[count] = std::string_view(rest.data(), colon);
        rest.remove_prefix(colon + 1);
    }
    if (count == 0 || user.empty() || fields[0] != user) {
        return ids;
    }
    ids.user_found = true;
    ids.valid = count == 4 && read_whole_number(fields[2], id_most, ids.uid) &&
                read_whole_number(fields[3], id_most, ids.gid);
    return ids;
}
