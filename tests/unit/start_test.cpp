// The start helper's command line, and a user's ids in a line of /etc/passwd, as tables.
#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "start.h"

namespace {

// One command line and what read_start_request must make of it. The fields after the error count
// only when the error is none; in the other rows they are filler that the test does not compare.
struct request_case {
    const char* name;
    // Unlike the argv that main receives, the list has no null pointer at its end: its size alone
    // bounds it, and it may be empty.
    std::vector<const char*> arguments; // argv, the helper's own name first
    start_error error;
    bool supervise;
    // Compared by its characters, not by its address; null in the rows that expect an error.
    const char* user;
    // 0 stands for no cap given. It cannot be confused with a request, since --nproc=0 is itself
    // refused.
    unsigned long nproc;
    // Counts from the helper's own name at 0, so options push it up: {"h", "u", "/p"} would give
    // 2, one option before the user gives 3, and two give 4.
    std::size_t program_index;
};

// Options are read up to the user, in either order and at most once each; what follows the program
// is left alone, so a later --nproc=3 still leaves nproc at 0. A bad number after --nproc= is
// nproc_invalid, while a wrong shape of the command line is usage. The limit is tried on both
// sides, 4194304 and 4194305. 18446744073709551617 is 2 to the 64th plus 1: in 64-bit arithmetic
// without an overflow check it would become 1 and pass as a cap.
const request_case request_cases[] = {
    {"a user and a program",
     {"h", "nobody", "/usr/sbin/quillgate"},
     start_error::none,
     false,
     "nobody",
     0,
     2},
    {"the program's arguments, options among them, are its own",
     {"h", "u", "/p", "8443", "--nproc=3", "--supervise"},
     start_error::none,
     false,
     "u",
     0,
     2},
    {"a cap", {"h", "--nproc=416", "u", "/p"}, start_error::none, false, "u", 416, 3},
    {"the most pids Linux has",
     {"h", "--nproc=4194304", "u", "/p"},
     start_error::none,
     false,
     "u",
     4194304,
     3},
    {"leading zeros", {"h", "--nproc=008", "u", "/p"}, start_error::none, false, "u", 8, 3},
    {"supervising", {"h", "--supervise", "u", "/p"}, start_error::none, true, "u", 0, 3},
    {"supervising with a cap",
     {"h", "--supervise", "--nproc=24", "u", "/p", "8443"},
     start_error::none,
     true,
     "u",
     24,
     4},
    {"the cap before supervising",
     {"h", "--nproc=24", "--supervise", "u", "/p"},
     start_error::none,
     true,
     "u",
     24,
     4},
    {"supervising twice",
     {"h", "--supervise", "--supervise", "u", "/p"},
     start_error::usage,
     false,
     nullptr,
     0,
     0},
    {"a cap twice",
     {"h", "--nproc=8", "--supervise", "--nproc=8", "u", "/p"},
     start_error::usage,
     false,
     nullptr,
     0,
     0},
    {"supervising with a cap past the most pids",
     {"h", "--supervise", "--nproc=4194305", "u", "/p"},
     start_error::nproc_invalid,
     false,
     nullptr,
     0,
     0},
    {"supervising, a user and no program",
     {"h", "--supervise", "u"},
     start_error::usage,
     false,
     nullptr,
     0,
     0},
    {"past the most pids",
     {"h", "--nproc=4194305", "u", "/p"},
     start_error::nproc_invalid,
     false,
     nullptr,
     0,
     0},
    {"so large it would wrap",
     {"h", "--nproc=18446744073709551617", "u", "/p"},
     start_error::nproc_invalid,
     false,
     nullptr,
     0,
     0},
    {"no process at all",
     {"h", "--nproc=0", "u", "/p"},
     start_error::nproc_invalid,
     false,
     nullptr,
     0,
     0},
    {"an empty cap",
     {"h", "--nproc=", "u", "/p"},
     start_error::nproc_invalid,
     false,
     nullptr,
     0,
     0},
    {"a cap with a unit",
     {"h", "--nproc=8k", "u", "/p"},
     start_error::nproc_invalid,
     false,
     nullptr,
     0,
     0},
    {"a negative cap",
     {"h", "--nproc=-1", "u", "/p"},
     start_error::nproc_invalid,
     false,
     nullptr,
     0,
     0},
    {"the cap's number apart",
     {"h", "--nproc", "8", "u", "/p"},
     start_error::usage,
     false,
     nullptr,
     0,
     0},
    {"another option", {"h", "--user=u", "/p", "x"}, start_error::usage, false, nullptr, 0, 0},
    {"an empty user", {"h", "", "/p"}, start_error::usage, false, nullptr, 0, 0},
    {"no program", {"h", "u"}, start_error::usage, false, nullptr, 0, 0},
    {"a cap and a user, no program",
     {"h", "--nproc=8", "u"},
     start_error::usage,
     false,
     nullptr,
     0,
     0},
    {"only the helper", {"h"}, start_error::usage, false, nullptr, 0, 0},
    {"not even the helper's name", {}, start_error::usage, false, nullptr, 0, 0},
};

struct passwd_case {
    const char* name;
    // The line comes without its newline, and the view need not end in a NUL, so a reader must
    // stay within its size.
    std::string_view line;
    std::string_view user;
    // Kept apart from valid: the user's own line with unusable ids gives true here and false
    // there, which differs from a line that belongs to someone else.
    bool user_found;
    bool valid;
    // Compared only when valid is true. The 0 in the other rows is filler, whereas in root's row
    // it is the real id, so a 0 alone does not tell success from failure.
    unsigned long uid;
    unsigned long gid;
};

// The name must match up to its colon, so neither nobody2 nor nob passes for nobody, and a bare
// name without a colon is not found. The password field is skipped whatever it holds. The gid
// needs its closing colon too: u:x:1000:10 could be a cut 1000, and reading it as 10 would give
// the wrong group. 4294967295 is -1 in 32 bits, so the largest id accepted is one less.
constexpr passwd_case passwd_cases[] = {
    {"the user's line", "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin", "nobody",
     true, true, 65534, 65534},
    {"another user's", "root:x:0:0:root:/root:/bin/bash", "nobody", false, false, 0, 0},
    {"a name that begins with the user's", "nobody2:x:7:7::/:/bin/sh", "nobody", false, false, 0,
     0},
    {"a name that the user's begins with", "nob:x:7:7::/:/bin/sh", "nobody", false, false, 0, 0},
    {"root's ids are read as they are", "root:x:0:0:root:/root:/bin/sh", "root", true, true, 0, 0},
    {"a password's text", "u:$6$salt$hash:5:6:::", "u", true, true, 5, 6},
    {"the largest id", "u:x:4294967294:4294967294:::", "u", true, true, 4294967294, 4294967294},
    {"an id of -1, which means unchanged", "u:x:4294967295:1:::", "u", true, false, 0, 0},
    {"a negative uid", "u:x:-1:1:::", "u", true, false, 0, 0},
    {"a uid that is no number", "u:x:abc:1:::", "u", true, false, 0, 0},
    {"an empty gid", "u:x:1::::", "u", true, false, 0, 0},
    {"a gid with a blank", "u:x:1: 2:::", "u", true, false, 0, 0},
    {"a line cut in its gid", "u:x:1000:10", "u", true, false, 0, 0},
    {"a line that ends after its gid's colon", "u:x:1000:1000:", "u", true, true, 1000, 1000},
    {"a name alone", "nobody", "nobody", false, false, 0, 0},
    {"an empty line", "", "nobody", false, false, 0, 0},
    {"an empty name is no one's", ":x:1:1:::", "", false, false, 0, 0},
};

} // namespace

TEST(StartRequest, Table)
{
    for (const request_case& c : request_cases) {
        SCOPED_TRACE(c.name);
        const start_request request = read_start_request(c.arguments);
        EXPECT_EQ(request.error, c.error);
        // A refused command line promises nothing but its error, so the other fields are left
        // unread.
        if (c.error == start_error::none) {
            EXPECT_EQ(request.supervise, c.supervise);
            // EXPECT_STREQ accepts null, so a request wrongly refused with a null user is reported
            // as a failure instead of crashing the test.
            EXPECT_STREQ(request.user, c.user);
            EXPECT_EQ(request.nproc, c.nproc);
            EXPECT_EQ(request.program_index, c.program_index);
        }
    }
}

TEST(PasswdLine, Table)
{
    for (const passwd_case& c : passwd_cases) {
        SCOPED_TRACE(c.name);
        const passwd_ids ids = read_passwd_line(c.line, c.user);
        EXPECT_EQ(ids.user_found, c.user_found);
        EXPECT_EQ(ids.valid, c.valid);
        // The flags are checked for every row, the ids just where the row says they can be used.
        if (c.valid) {
            EXPECT_EQ(ids.uid, c.uid);
            EXPECT_EQ(ids.gid, c.gid);
        }
    }
}
