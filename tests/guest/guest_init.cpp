// The guest's init for a CPU that Debian gives no BusyBox and no util-linux: big-endian MIPS. A
// static program, pid 1 of a throwaway machine under qemu-system, that runs the checks of
// tests/guest/init.sh with its own sockets and /proc, prints the same lines on the console, and
// powers the machine off:
//
//   GUEST BEGIN <cpu> ...
//   GUEST PASS <check>
//   GUEST FAIL <check>: <why>
//   GUEST SUMMARY <cpu>: <n> passed, <m> failed
//
// The cases are the files tests/guest/guest.py writes into the initramfs from tests/e2e/e2e.py's
// tables (/cases). Started "as a service", the daemon gets what util-linux's setpriv gives it with
// the init script's options (--reuid=nobody --regid=nogroup --clear-groups, and
// net_bind_service alone in the inheritable, ambient and bounding sets), done here by the same
// calls, since there is no setpriv for this CPU.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/reboot.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

const char* const daemon_path = "/usr/sbin/quillgate";
const char* const unit_tests_path = "/usr/lib/quillgate-guest/unit_tests";
// Serves as both the user and the group id: become_service() takes it with setresuid and
// setresgid, and jailed_processes() and worker_cap() look for the same number in /proc.
constexpr unsigned service_id = 65534;
// CAP_NET_BIND_SERVICE is capability 10, so the mask is 0x400, shown by /proc as 0000000000000400.
// It is 64 bits wide because a capability set spans two 32-bit words, which capset_call() splits
// again.
constexpr std::uint64_t net_bind_service = 1ULL << CAP_NET_BIND_SERVICE;

// Both counts feed the summary line. check() raises them, and main() raises `failed` itself when
// the first daemon does not start, since no check runs for that.
int passed = 0;
int failed = 0;

// A check's verdict: empty when it passed, else why not.
using verdict = std::string;

// Writes straight to the descriptor, newline included, without a stdio buffer: nothing is left
// unprinted when the machine powers off, and a fork copies no pending text into a child.
void say(const std::string& line)
{
    const std::string text = line + "\n";
    (void)!write(STDOUT_FILENO, text.data(), text.size());
}

void check(const char* name, const std::function<verdict()>& body)
{
    const verdict why = body();
    if (why.empty()) {
        ++passed;
        say(std::string("GUEST PASS ") + name);
    } else {
        ++failed;
        // A verdict may carry program output or error text with line breaks. They become spaces so
        // that each failure stays one line of the console protocol.
        std::string flat = why;
        std::replace(flat.begin(), flat.end(), '\n', ' ');
        say(std::string("GUEST FAIL ") + name + ": " + flat);
    }
}

// The whole file, or what could be read of it: a file of /proc fails with ESRCH when its process
// ends while it is read (which std::ifstream would throw for).
std::string read_file(const std::string& path)
{
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    // Reads in blocks until the end rather than by the file's size, which /proc reports as zero.
    // Appending by length keeps zero bytes, on which split_nul() depends.
    char buffer[4096];
    for (ssize_t got = read(fd, buffer, sizeof buffer); got > 0;
         got = read(fd, buffer, sizeof buffer)) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    (void)close(fd);
    return text;
}

// Names come back in byte order, so cases run in the same order each time and the pieces of a
// segmented head are sent in the order of their names; "10" would sort before "2". A folder that
// cannot be opened, such as the fd folder of an ended process, gives an empty list.
std::vector<std::string> list_folder(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                names.emplace_back(entry->d_name);
            }
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Makes bytes fit for a one-line message: at most the first 200, with control and non-ASCII bytes
// escaped. A byte 0xe9 becomes the four characters \xe9.
std::string printable(const std::string& bytes)
{
    std::string out;
    for (const char c : bytes.substr(0, 200)) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
            // Four characters and the terminator fit. The cast to unsigned char matters where char
            // is signed: 0xe9 would otherwise widen to ffffffe9 and be cut short.
            char hex[8];
            (void)std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

// ---------------------------------------------------------------- processes

// Collects every child that has ended, the daemon's orphans included: pid 1 inherits them.
void reap()
{
    // waitpid gives 0 when children remain but none has ended, and -1 when there are none; either
    // stops the loop, so this does not block.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// The step of the polling loops here: a limit of 100 tries is about 10 s. Reaping on each step
// keeps ended orphans from lingering as zombies, which still have a /proc entry with their user's
// id and still count against that user's RLIMIT_NPROC.
void nap()
{
    reap();
    std::this_thread::sleep_for(100ms);
}

// Runs a program and returns its wait status; other children that end meanwhile are collected.
int run_program(const std::vector<std::string>& argv, const std::function<void()>& in_child = {},
                const char* output = nullptr, char* const* environment = nullptr)
{
    const pid_t child = fork();
    if (child == 0) {
        // Redirected before in_child runs, so the messages of a failing set-up step land in the
        // output file as well as those of the program.
        if (output != nullptr) {
            const int fd = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            (void)dup2(fd, STDOUT_FILENO);
            (void)dup2(fd, STDERR_FILENO);
        }
        if (in_child) {
            in_child();
        }
        // execve's argument vector is not const, though it writes nothing there.
        std::vector<char*> words(argv.size() + 1, nullptr);
        // The vector has one element more than argv, left null: the terminator that execve needs.
        // The pointers refer to argv's own strings, which live until the exec replaces the
        // process.
        std::transform(argv.begin(), argv.end(), words.begin(),
                       [](const std::string& word) { return const_cast<char*>(word.c_str()); });
        // Without a given environment the program gets an empty one, not init's, so a run does not
        // depend on what the kernel passed to pid 1.
        char* const empty[] = {nullptr};
        execve(words[0], words.data(), environment != nullptr ? environment : empty);
        (void)std::fprintf(stderr, "execve %s: %s\n", words[0], std::strerror(errno));
        // 127 is the shell's status for a command that could not be run. _exit skips the exit
        // handlers and stdio buffers that the child copied from init.
        _exit(127);
    }
    // Waits for any child, not just this one, because orphans of the daemon's forks become
    // children of pid 1 and may end first; their statuses are dropped. An interrupted wait is
    // repeated, and another error, such as having no child, returns -1.
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(-1, &status, 0);
        if (ended == child) {
            return status;
        }
        if (ended < 0 && errno != EINTR) {
            return -1;
        }
    }
}

struct proc_stat {
    char state = '?';
    pid_t ppid = 0;
};

// The command name stands in parentheses and may itself hold spaces and parentheses, so the fields
// are counted from the last ")". From "12 (a) b) S 1 ..." the text after ") " is "S 1 ...", giving
// state S and parent 1. An ended process reads as empty text and gives nullopt.
std::optional<proc_stat> stat_of(pid_t pid)
{
    const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream rest(text.substr(close + 2));
    proc_stat result;
    rest >> result.state >> result.ppid;
    return result;
}

// The list is a moment's view: a process may end before its files are read. Callers then get empty
// text or nullopt from those reads and pass over that pid.
std::vector<pid_t> all_pids()
{
    std::vector<pid_t> pids;
    for (const auto& name : list_folder("/proc")) {
        if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            pids.push_back(std::atoi(name.c_str()));
        }
    }
    return pids;
}

// An ended process that nobody has waited for keeps its /proc entry, and its name in comm, as
// state Z. Counting it as running would make stop_all() wait for something that no signal can end.
bool alive(pid_t pid)
{
    const auto stat = stat_of(pid);
    return stat && stat->state != 'Z' && stat->state != 'X';
}

// Matches the daemon, its workers and any process of its start-up, since a fork keeps the name
// that execve set. The file ends in a newline, hence the one in the comparison. daemon_pid() picks
// the daemon out of these.
std::vector<pid_t> daemon_processes()
{
    std::vector<pid_t> found;
    for (const pid_t pid : all_pids()) {
        std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
        if (comm == "quillgate\n" && alive(pid)) {
            found.push_back(pid);
        }
    }
    return found;
}

// Direct children only, without zombies. For the daemon's pid these are its connection workers, so
// the size of the list is the number of connections being served.
std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> children;
    for (const pid_t pid : all_pids()) {
        const auto stat = stat_of(pid);
        if (stat && stat->ppid == parent && stat->state != 'Z') {
            children.push_back(pid);
        }
    }
    return children;
}

std::vector<std::string> descriptors(pid_t pid)
{
    std::vector<std::string> targets;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd/";
    for (const auto& name : list_folder(folder)) {
        // readlink writes no terminator, so the returned length delimits the text, such as
        // "socket:[1234]" or "/dev/null". A descriptor closed since the folder was listed fails
        // here and is left out.
        char target[256] = {};
        const ssize_t length = readlink((folder + name).c_str(), target, sizeof target - 1);
        if (length > 0) {
            targets.emplace_back(target, static_cast<std::size_t>(length));
        }
    }
    return targets;
}

// The inode of the socket listening on 0.0.0.0:80, from /proc/net/tcp; empty when none.
std::string listener_inode()
{
    std::istringstream table(read_file("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        std::array<std::string, 10> field;
        for (auto& value : field) {
            fields >> value;
        }
        const std::string& local = field[1];
        const std::string& state = field[3];
        const std::string& inode = field[9];
        if (local == "00000000:0050" && state == "0A") {
            return inode;
        }
    }
    return {};
}

bool holds(const std::vector<std::string>& fds, const std::string& inode)
{
    return std::find(fds.begin(), fds.end(), "socket:[" + inode + "]") != fds.end();
}

// Needs both the name and the listener: workers bear the daemon's name too, but run_worker()
// closes their copy of the listening socket first. The inode from the TCP table is matched against
// each candidate's descriptors.
std::optional<pid_t> daemon_pid()
{
    const std::string inode = listener_inode();
    if (inode.empty()) {
        return std::nullopt;
    }
    const auto candidates = daemon_processes();
    const auto found = std::find_if(candidates.begin(), candidates.end(),
                                    [&inode](pid_t pid) { return holds(descriptors(pid), inode); });
    if (found == candidates.end()) {
        return std::nullopt;
    }
    return *found;
}

std::optional<pid_t> wait_for_daemon()
{
    // About 10 s in steps of nap(). The command's exit status alone does not show that a socket is
    // listening, so the start functions poll for a daemon that holds one.
    for (int tries = 0; tries < 100; ++tries) {
        if (const auto pid = daemon_pid()) {
            return pid;
        }
        nap();
    }
    return std::nullopt;
}

// Leaves port 80 free for the next daemon. The first round asks with SIGTERM and waits up to 10 s;
// the second lists the processes afresh and kills those still there, or finds none and passes at
// once.
void stop_all()
{
    for (int round = 0; round < 2; ++round) {
        for (const pid_t pid : daemon_processes()) {
            (void)kill(pid, round == 0 ? SIGTERM : SIGKILL);
        }
        for (int tries = 0; tries < 100 && !daemon_processes().empty(); ++tries) {
            nap();
        }
    }
    // Waits up to 5 s more for the listening socket to leave the TCP table: a next daemon could
    // not bind beside it, and daemon_pid() could take the old socket for the new one.
    for (int tries = 0; tries < 50 && !listener_inode().empty(); ++tries) {
        nap();
    }
    reap();
}

// ---------------------------------------------------------------- starting the daemon

std::vector<std::string> daemon_command(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv{daemon_path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

std::string describe(int status)
{
    if (WIFEXITED(status)) {
        return "exit " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return std::string("killed by ") + strsignal(WTERMSIG(status));
    }
    // Reached for the -1 with which run_program() reports a failed wait: it is neither an exit nor
    // a signal, and shows as "status -1".
    return "status " + std::to_string(status);
}

// Started by hand, as root: the worst case for the jail.
std::optional<pid_t> start_as_root(const std::vector<std::string>& arguments, verdict& why)
{
    // This is the status of the invoking process, which detach() ends with 0 while the daemon
    // lives on elsewhere. The daemon's own pid therefore has to be found through its listener.
    // `why` is written only on failure.
    const int status = run_program(daemon_command(arguments));
    if (status != 0) {
        why = "the daemon's command ended with " + describe(status);
        return std::nullopt;
    }
    const auto pid = wait_for_daemon();
    if (!pid) {
        why = "no daemon listens on port 80 after 10 s";
    }
    return pid;
}

// Version 3 of the call takes each set as two 32-bit halves, low half first: 0x400 gives 0x400 and
// 0. The same bits go into all three sets because a capability can be raised as ambient only if it
// is both permitted and inheritable.
int capset_call(std::uint64_t set)
{
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[2]{};
    for (int half = 0; half < 2; ++half) {
        const auto bits = static_cast<std::uint32_t>(set >> (32 * half));
        data[half].effective = bits;
        data[half].permitted = bits;
        data[half].inheritable = bits;
    }
    return static_cast<int>(syscall(SYS_capset, &header, data));
}

// What `setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all,+net_bind_service
// --ambient-caps=-all,+net_bind_service --bounding-set=-all,+net_bind_service` does before it
// runs the daemon; in the child, which ends with status 126 if a step fails.
void become_service()
{
    const int last_cap = std::atoi(read_file("/proc/sys/kernel/cap_last_cap").c_str());
    const auto must = [](bool done, const char* step) {
        if (!done) {
            (void)std::fprintf(stderr, "%s: %s\n", step, std::strerror(errno));
            _exit(126);
        }
    };
    // Groups and group id change while the process is still root; after setresuid and capset it
    // would lack the capability to change them.
    must(setgroups(0, nullptr) == 0, "setgroups");
    must(setresgid(service_id, service_id, service_id) == 0, "setresgid");
    // Dropping from the bounding set needs CAP_SETPCAP, so it comes before the ids and the
    // capabilities are given up. The limit is the running kernel's highest capability, since
    // asking for a higher one is an error that would end the child.
    for (int cap = 0; cap <= last_cap; ++cap) {
        if (cap != CAP_NET_BIND_SERVICE) {
            must(prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0, "PR_CAPBSET_DROP");
        }
    }
    // Without this flag, changing from root to another user empties the permitted set and capset
    // could not keep the one capability. The effective set is emptied all the same; capset fills
    // it again.
    must(prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) == 0, "PR_SET_KEEPCAPS");
    must(setresuid(service_id, service_id, service_id) == 0, "setresuid");
    must(capset_call(net_bind_service) == 0, "capset");
    // The ambient set comes last since it depends on the permitted and inheritable sets that
    // capset has just filled. It is what carries the capability through execve for a user who is
    // not root; without it the daemon could not bind port 80.
    must(prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) == 0, "ambient clear");
    must(prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_BIND_SERVICE, 0, 0) == 0,
         "ambient raise");
}

// Started as the init script starts it; with a cap on the processes of the service's user,
// as its TASKS_MAX sets one (0: none), set before the user's ids are taken, since the kernel
// counts that user's processes. A failure to set it shows as workers past the cap.
std::optional<pid_t> start_as_service(const std::vector<std::string>& arguments, verdict& why,
                                      rlim_t process_cap = 0)
{
    const int status = run_program(daemon_command(arguments), [process_cap] {
        if (process_cap != 0) {
            // Soft and hard limit are equal, so the daemon cannot raise its own cap. The kernel
            // does not enforce this limit on root or on holders of CAP_SYS_RESOURCE; it takes hold
            // because become_service() gives both up.
            const rlimit limit{process_cap, process_cap};
            (void)setrlimit(RLIMIT_NPROC, &limit);
        }
        become_service();
    });
    if (status != 0) {
        why = "the service's command ended with " + describe(status);
        return std::nullopt;
    }
    const auto pid = wait_for_daemon();
    if (!pid) {
        why = "no daemon listens on port 80 after 10 s";
    }
    return pid;
}

// ---------------------------------------------------------------- clients

int connect_daemon()
{
    // Close-on-exec keeps a client's socket out of programs started meanwhile, where an extra copy
    // would hold the connection open. The caller owns the returned descriptor.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(80);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        (void)close(fd);
        return -1;
    }
    return fd;
}

struct reply {
    std::string data;
    std::string end; // "eof", "reset", "timeout" or "refused"
    // Counted from the moment given to read_to_end(), taken before connecting, not from the first
    // read.
    double seconds = 0;
};

reply read_to_end(int fd, clock_type::time_point opened, std::chrono::milliseconds limit = 10s)
{
    reply result;
    // The limit runs from `opened`, so time spent connecting and sending counts too, and clients
    // read one after another share one deadline instead of getting 10 s each.
    const auto deadline = opened + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) == 0) {
            result.end = "timeout";
            break;
        }
        char buffer[4096];
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got == 0) {
            result.end = "eof";
            break;
        }
        if (got < 0) {
            // A reset is kept apart from an orderly end because it can cost a client the response
            // it already has; compare() accepts only "eof".
            result.end = errno == ECONNRESET ? "reset" : std::strerror(errno);
            break;
        }
        result.data.append(buffer, static_cast<std::size_t>(got));
    }
    result.seconds = std::chrono::duration<double>(clock_type::now() - opened).count();
    return result;
}

// send may take part of the bytes, so it continues from where the last call stopped. MSG_NOSIGNAL
// turns a connection closed by the daemon into an error return instead of SIGPIPE. The callers
// ignore the result and judge by what comes back.
bool send_all(int fd, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// As BusyBox's nc does: the pieces, then a half-close, then everything up to the end.
reply exchange(const std::vector<std::string>& pieces, std::chrono::milliseconds pause = 0ms)
{
    const auto opened = clock_type::now();
    const int fd = connect_daemon();
    if (fd < 0) {
        return {"", "refused", 0};
    }
    // The pause goes between pieces, not before the first, and gives the worker time to receive
    // each one separately.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            std::this_thread::sleep_for(pause);
        }
        (void)send_all(fd, pieces[i]);
    }
    (void)shutdown(fd, SHUT_WR);
    // The half-close makes the worker's recv return 0, so even a head without a blank line is
    // answered at once, and its drain before closing ends without waiting for the alarm.
    reply result = read_to_end(fd, opened);
    (void)close(fd);
    return result;
}

verdict compare(const reply& got, const std::string& expected, const std::string& what)
{
    // The right bytes are not enough: a response followed by a reset or a timeout also fails,
    // which tests the staged close in the worker.
    if (got.data == expected && got.end == "eof") {
        return {};
    }
    return what + ": expected " + printable(expected) + ", got " + printable(got.data) +
           " ended by " + got.end;
}

// ---------------------------------------------------------------- checks

verdict head_table()
{
    // Each NAME.req is sent on a connection of its own and the answer compared with NAME.exp.
    // Mismatches are collected so that one run shows them all. A missing .exp reads as empty text,
    // so any answer then fails.
    std::string problems;
    int count = 0;
    for (const auto& name : list_folder("/cases/heads")) {
        if (name.size() < 4 || name.substr(name.size() - 4) != ".req") {
            continue;
        }
        ++count;
        const std::string stem = "/cases/heads/" + name.substr(0, name.size() - 4);
        const verdict why =
            compare(exchange({read_file(stem + ".req")}), read_file(stem + ".exp"), name);
        if (!why.empty()) {
            problems += why + "; ";
        }
    }
    // Finding no case at all is a failure, or an empty folder would pass.
    return count == 0 ? "no heads in /cases/heads" : problems;
}

verdict segmented_head()
{
    std::vector<std::string> pieces;
    for (const auto& name : list_folder("/cases/segmented")) {
        if (name.find(".piece") != std::string::npos) {
            pieces.push_back(read_file("/cases/segmented/" + name));
        }
    }
    // With n pieces the sending takes (n - 1) * 200 ms and must stay below the worker's 4 s: 20
    // pieces take 3.8 s, 21 would reach the alarm.
    return compare(exchange(pieces, 200ms), read_file("/cases/segmented/expected"), "segmented");
}

verdict half_closed_empty()
{
    // Nothing is sent before the half-close: the worker's first recv returns 0 and the redirect is
    // built from an empty head.
    return compare(exchange({}), read_file("/cases/half_closed_empty.exp"), "empty");
}

verdict parallel_clients()
{
    constexpr int count = 16;
    std::vector<int> fds;
    fds.reserve(count);
    const auto opened = clock_type::now();
    // Connections are opened before the first head is sent, so that the workers exist side by
    // side. A failed connect stays in the list as -1, keeping each index equal to its client's
    // number.
    for (int i = 0; i < count; ++i) {
        fds.push_back(connect_daemon());
    }
    for (int i = 0; i < count; ++i) {
        const std::string head = "GET /c/" + std::to_string(i) + " HTTP/1.1\r\nHost: c" +
                                 std::to_string(i) + ".example\r\n\r\n";
        if (fds[static_cast<std::size_t>(i)] >= 0) {
            (void)send_all(fds[static_cast<std::size_t>(i)], head);
        }
    }
    std::string problems;
    for (int i = 0; i < count; ++i) {
        const int fd = fds[static_cast<std::size_t>(i)];
        if (fd < 0) {
            problems += "client " + std::to_string(i) + " could not connect; ";
            continue;
        }
        const reply got = read_to_end(fd, opened);
        (void)close(fd);
        const std::string location = "\r\nLocation: https://c" + std::to_string(i) + ".example/c/" +
                                     std::to_string(i) + "\r\n";
        if (got.data.find(location) == std::string::npos || got.end != "eof") {
            problems += "client " + std::to_string(i) + " got " + printable(got.data) + "; ";
        }
    }
    return problems;
}

verdict silent_client()
{
    const auto opened = clock_type::now();
    const int fd = connect_daemon();
    if (fd < 0) {
        return "cannot connect";
    }
    // Neither bytes nor a half-close are sent, so the worker stays in recv until its alarm ends it
    // and the kernel closes the socket.
    const reply got = read_to_end(fd, opened);
    (void)close(fd);
    if (!got.data.empty()) {
        return "the silent client received " + printable(got.data);
    }
    if (got.end != "eof" && got.end != "reset") {
        return "the silent client's connection ended by " + got.end;
    }
    // Centred loosely on the worker's 4 s alarm, with more room above for a slow emulated CPU. An
    // earlier close has some other cause, and a worker that outlives the 10 s read limit has
    // already failed above as "timeout".
    if (got.seconds < 3.5 || got.seconds > 6.5) {
        return "the silent client was closed after " + std::to_string(got.seconds) +
               " s, not 3.5 to 6.5 s";
    }
    return {};
}

// Each word is ended, not separated, by a zero byte, so empty arguments can be given: "8443\0\0"
// yields "8443" and "". Bytes after the last zero byte are dropped, and empty input yields no
// words.
std::vector<std::string> split_nul(const std::string& bytes)
{
    std::vector<std::string> words;
    std::size_t start = 0;
    for (std::size_t at = bytes.find('\0'); at != std::string::npos; at = bytes.find('\0', start)) {
        words.push_back(bytes.substr(start, at - start));
        start = at + 1;
    }
    return words;
}

verdict port_table()
{
    std::string problems;
    const std::string request = read_file("/cases/ports/request");
    for (const auto& name : list_folder("/cases/ports")) {
        if (name.size() < 5 || name.substr(name.size() - 5) != ".args") {
            continue;
        }
        const std::string stem = "/cases/ports/" + name.substr(0, name.size() - 5);
        const auto arguments = split_nul(read_file(stem + ".args"));
        std::string shown;
        for (const auto& word : arguments) {
            shown += "'" + printable(word) + "' ";
        }
        // The port is read from the command line at start, so each case needs a fresh daemon, and
        // the previous one must first leave port 80.
        stop_all();
        verdict why;
        if (!start_as_root(arguments, why)) {
            problems.append("arguments [").append(shown).append("]: ").append(why).append("; ");
            continue;
        }
        why = compare(exchange({request}), read_file(stem + ".exp"), "arguments [" + shown + "]");
        if (!why.empty()) {
            problems += why + "; ";
        }
    }
    return problems;
}

// The colon belongs to the match, so "Seccomp" does not find a line "Seccomp_filters:". The
// value's tabs become spaces: "Uid:\t0\t0\t0\t0" gives "0 0 0 0". A missing line and an empty
// value both give empty text.
std::string status_field(const std::string& status, const std::string& name)
{
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            std::string value = line.substr(name.size() + 1);
            const auto start = value.find_first_not_of(" \t");
            std::replace(value.begin(), value.end(), '\t', ' ');
            return start == std::string::npos ? "" : value.substr(start);
        }
    }
    return {};
}

struct snapshot {
    pid_t pid = 0;
    std::string status;
    // cppcheck-suppress unusedStructMember ; read through the snapshots' pointers
    std::vector<std::string> fds;
};

// Status and descriptors of a live process, read at once; nothing if it ended meanwhile.
std::optional<snapshot> snapshot_of(pid_t pid)
{
    snapshot taken{pid, read_file("/proc/" + std::to_string(pid) + "/status"), descriptors(pid)};
    const std::string state = status_field(taken.status, "State");
    // Checked last, after both reads: a process that ended between them would show an empty
    // descriptor list, which must not be taken for a live process without the listener.
    if (taken.status.empty() || state.empty() || state[0] == 'Z' || !alive(pid)) {
        return std::nullopt;
    }
    return taken;
}

// The daemon and a live worker, for a client held open meanwhile: both jailed, the worker
// without the listener, and, started as a service, both unprivileged with CAP_NET_BIND_SERVICE
// at most.
verdict jailed_processes(pid_t daemon, bool as_service)
{
    const std::string inode = listener_inode();
    const auto daemon_snapshot = snapshot_of(daemon);
    if (!daemon_snapshot) {
        return "daemon " + std::to_string(daemon) + " is gone";
    }
    // A worker closes the listener first thing, just after its fork: one that still holds it is
    // read again until it has had the time to, within its 4 s.
    std::optional<snapshot> worker;
    std::optional<snapshot> holding;
    // Each attempt opens a silent client, whose worker lives up to 4 s, and looks for it for about
    // as long (40 steps of 100 ms). The client is closed only after the search, since closing it
    // would let the worker finish.
    for (int attempt = 0; attempt < 3 && !worker; ++attempt) {
        const int client = connect_daemon();
        for (int tries = 0; tries < 40 && !worker; ++tries) {
            auto children = children_of(daemon);
            if (!children.empty()) {
                // The highest pid is normally the newest child, hence the worker of the client
                // just opened rather than one left from an earlier connection.
                worker = snapshot_of(*std::max_element(children.begin(), children.end()));
            }
            if (worker && !inode.empty() && holds(worker->fds, inode)) {
                holding = worker;
                worker = std::nullopt;
            }
            if (!worker) {
                nap();
            }
        }
        (void)close(client);
    }
    if (!worker) {
        // If no worker was ever seen without the listener, the last one that held it is judged
        // instead, so the check reports that fault rather than a missing worker.
        worker = std::move(holding);
    }
    if (!worker) {
        return "no live worker of daemon " + std::to_string(daemon) + " could be read";
    }
    std::string problems;
    const std::array<const snapshot*, 2> both{&*daemon_snapshot, &*worker};
    for (const snapshot* taken : both) {
        const std::string who =
            (taken == &*worker ? "worker " : "daemon ") + std::to_string(taken->pid);
        // Mode 2 is a seccomp filter; 0 means none. The mode and NoNewPrivs pass through fork, so
        // the worker must show the same values as the daemon.
        if (status_field(taken->status, "Seccomp") != "2") {
            problems += who + ": Seccomp '" + status_field(taken->status, "Seccomp") + "'; ";
        }
        if (status_field(taken->status, "NoNewPrivs") != "1") {
            problems += who + ": NoNewPrivs '" + status_field(taken->status, "NoNewPrivs") + "'; ";
        }
        if (!as_service) {
            continue;
        }
        for (const char* name : {"Uid", "Gid"}) {
            std::istringstream ids(status_field(taken->status, name));
            unsigned id = 0;
            int count = 0;
            // The line holds four ids: real, effective, saved and file system. One that differs
            // fails the process, and the count catches a line that is absent.
            while (ids >> id) {
                ++count;
                if (id != service_id) {
                    problems += who + ": " + name + " " + status_field(taken->status, name) + "; ";
                    break;
                }
            }
            if (count == 0) {
                problems += who + ": no " + name + "; ";
            }
        }
        if (!status_field(taken->status, "Groups").empty()) {
            problems += who + ": groups " + status_field(taken->status, "Groups") + "; ";
        }
        for (const char* name : {"CapEff", "CapPrm", "CapInh", "CapAmb", "CapBnd"}) {
            // Bits other than 0x400 fail: 0000000000000400 and all zeros pass, while
            // 0000000000000c00 leaves 0x800. An absent line fails too, instead of being parsed as
            // 0.
            const std::string caps = status_field(taken->status, name);
            if (caps.empty() ||
                (std::strtoull(caps.c_str(), nullptr, 16) & ~net_bind_service) != 0) {
                problems.append(who).append(": ").append(name).append(" '").append(caps).append(
                    "'; ");
            }
        }
        say("    " + who + ": Uid " + status_field(taken->status, "Uid") + ", Gid " +
            status_field(taken->status, "Gid") + ", CapEff " +
            status_field(taken->status, "CapEff") + ", CapBnd " +
            status_field(taken->status, "CapBnd"));
    }
    // The worker must also hold some socket, its connection: an empty descriptor list would
    // otherwise pass as proof that the listener was closed.
    if (inode.empty() || !holds(daemon_snapshot->fds, inode)) {
        problems += "the daemon does not hold the listener (inode '" + inode + "'); ";
    } else if (holds(worker->fds, inode)) {
        problems += "worker " + std::to_string(worker->pid) + " holds the listener; ";
    } else if (std::none_of(worker->fds.begin(), worker->fds.end(),
                            [](const std::string& t) { return t.rfind("socket:", 0) == 0; })) {
        problems += "worker " + std::to_string(worker->pid) + " holds no socket; ";
    }
    return problems;
}

verdict answers(const char* expected)
{
    return compare(exchange({read_file("/cases/ports/request")}), read_file(expected), "answer");
}

verdict jail_as_root()
{
    stop_all();
    verdict why;
    const auto daemon = start_as_root({}, why);
    if (!daemon) {
        return why;
    }
    why = jailed_processes(*daemon, false);
    // A normal exchange follows the inspection, to show that a jailed worker can still make the
    // calls that an answer takes.
    return why.empty() ? answers("/cases/ports/443.exp") : why;
}

verdict jail_as_service()
{
    stop_all();
    verdict why;
    // A port other than 443 shows that the argument reaches the daemon on this path too: the
    // expected Location carries :8443.
    const auto daemon = start_as_service({"8443"}, why);
    if (!daemon) {
        return why;
    }
    why = jailed_processes(*daemon, true);
    return why.empty() ? answers("/cases/ports/8443.exp") : why;
}

// The cap on the daemon's processes holds on this kernel too: with RLIMIT_NPROC at 8 for the
// service's user, as the init script sets TASKS_MAX=8 (there is no shell here to run it),
// twelve silent clients hold seven workers and no more, a client then is closed unanswered,
// and once they have gone the next client gets its redirect. A worker that reaches its alarm
// before that client comes frees a slot for it (an emulated CPU is slow): the client shows
// nothing then, and the clients come again, three times at most.
verdict worker_cap()
{
    // The daemon is one of the service user's processes, so a cap of 8 leaves 7 for workers.
    constexpr std::size_t cap = 8;
    stop_all();
    verdict why;
    const auto daemon = start_as_service({}, why, cap);
    if (!daemon) {
        return why;
    }
    // The process between the daemon's two forks, an orphan that this init collects, counts
    // against the cap until then: the daemon alone is the service's user's now.
    std::size_t others = 0;
    for (int tries = 0; tries < 50; ++tries) {
        reap();
        others = 0;
        for (const pid_t pid : all_pids()) {
            const std::string fields = read_file("/proc/" + std::to_string(pid) + "/status");
            // strtoul stops after the first of the four ids, the real one, by which the kernel
            // counts processes for the limit. A process that has ended gives empty text, hence 0,
            // and is not counted.
            const auto uid = std::strtoul(status_field(fields, "Uid").c_str(), nullptr, 10);
            if (pid != *daemon && uid == service_id) {
                ++others;
            }
        }
        if (others == 0) {
            break;
        }
        nap();
    }
    if (others != 0) {
        return std::to_string(others) + " processes of the service's user beside the daemon";
    }
    std::size_t most = 0;
    reply past;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        std::array<int, 12> clients{};
        for (int& fd : clients) {
            fd = connect_daemon();
        }
        // Within the first client's 4 s, while its worker lives.
        for (int tries = 0; tries < 25 && most < cap - 1; ++tries) {
            most = std::max(most, children_of(*daemon).size());
            if (most < cap - 1) {
                nap();
            }
        }
        // The workers are listed before and after the extra client. One that is missing from the
        // second list ended in between and may have freed the slot that let this client be served.
        const auto holding = children_of(*daemon);
        past = exchange({"GET /cap HTTP/1.1\r\nHost: cap.example\r\n\r\n"});
        const auto still = children_of(*daemon);
        most = std::max(most, still.size());
        const bool one_ended = std::any_of(holding.begin(), holding.end(), [&still](pid_t pid) {
            return std::find(still.begin(), still.end(), pid) == still.end();
        });
        for (const int fd : clients) {
            (void)close(fd);
        }
        // Closing the clients makes each worker's recv return, so they end without waiting for
        // their alarms. The slots must be free before another attempt or the final answer.
        for (int tries = 0; tries < 60 && !children_of(*daemon).empty(); ++tries) {
            nap();
        }
        // Another attempt is made only when the result is inconclusive: the client was answered, a
        // worker had ended, and exactly 7 was the peak. Other outcomes are final and are judged
        // below.
        if (past.data.empty() || !one_ended || most != cap - 1) {
            break;
        }
        say("    a worker ended as the client past the cap came: again");
    }
    say("    RLIMIT_NPROC 8: twelve silent clients held " + std::to_string(most) +
        " workers at most");
    // Fails in both directions: more than 7 means that the cap does not hold, fewer that the
    // silent clients did not fill it, so the extra client proved nothing.
    if (most != cap - 1) {
        return "twelve silent clients held " + std::to_string(most) +
               " workers at most, not the 7 that a cap of 8 processes leaves";
    }
    if (!past.data.empty()) {
        return "a client past the cap got " + printable(past.data);
    }
    return answers("/cases/ports/443.exp");
}

// Tests the first line separately, as no newline precedes it. Text in the middle of a line does
// not count as a GoogleTest marker.
bool has_line_starting(const std::string& text, const std::string& start)
{
    return text.rfind(start, 0) == 0 || text.find("\n" + start) != std::string::npos;
}

// The unit tests of the jail on this kernel, with the sweep; a skipped test fails here.
verdict jail_unit_tests()
{
    if (status_field(read_file("/proc/self/status"), "Seccomp").empty()) {
        return "this kernel has no seccomp (no Seccomp line in /proc/self/status)";
    }
    char throwaway[] = "QUILLGATE_THROWAWAY_MACHINE=1";
    char* environment[] = {throwaway, nullptr};
    // GoogleTest exits with 0 even when tests were skipped, so the output is kept in a file and
    // searched as well as the status.
    const int status =
        run_program({unit_tests_path, "--gtest_color=no"}, {}, "/tmp/unit.out", environment);
    const std::string out = read_file("/tmp/unit.out");
    std::string problems;
    if (status != 0) {
        problems += describe(status) + "; ";
    }
    if (out.find("\n[  PASSED  ] ") == std::string::npos) {
        problems += "no PASSED summary; ";
    }
    if (has_line_starting(out, "[  SKIPPED ]")) {
        problems += "tests skipped; ";
    }
    if (has_line_starting(out, "[  FAILED  ]")) {
        problems += "tests failed; ";
    }
    // At least one passing test of the Jail suite is required; a binary that ran without them
    // would otherwise satisfy the conditions above.
    if (!has_line_starting(out, "[       OK ] Jail.")) {
        problems += "no Jail test passed; ";
    }
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // Once a problem is known the whole output goes to the console; a good run prints just the
        // Jail tests and the summary.
        if (!problems.empty() || line.rfind("[       OK ] Jail.", 0) == 0 ||
            line.rfind("[  PASSED  ]", 0) == 0) {
            say("    unit_tests: " + line);
        }
    }
    return problems;
}

verdict loopback_up()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    // The structure is zeroed and one byte is held back, so the name stays terminated.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    verdict why;
    if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        why = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
    } else {
        // The flags just read are written back with IFF_UP added; setting IFF_UP alone would clear
        // the others.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
            why = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
        }
    }
    (void)close(fd);
    return why;
}

} // namespace

int main()
{
    (void)mount("proc", "/proc", "proc", 0, nullptr);
    (void)mount("sysfs", "/sys", "sysfs", 0, nullptr);
    (void)mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    (void)mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777");
    (void)mount("tmpfs", "/run", "tmpfs", 0, "mode=0755");
    // Opened after devtmpfs is mounted, which provides the node. The standard descriptors then
    // point to the console even if the kernel started init without them.
    const int console = open("/dev/console", O_RDWR);
    if (console >= 0) {
        (void)dup2(console, STDIN_FILENO);
        (void)dup2(console, STDOUT_FILENO);
        (void)dup2(console, STDERR_FILENO);
    }
    std::string cpu = read_file("/cases/cpu");
    // Cuts trailing newlines: for "mips\n" the last other character is at 3 and the text is erased
    // from 4. If there is none, npos + 1 wraps to 0 and the text becomes empty.
    cpu.erase(cpu.find_last_not_of('\n') + 1);
    utsname names{};
    (void)uname(&names);
    say("GUEST BEGIN " + cpu + " " + names.machine + " " + names.release);

    check("loopback", loopback_up);
    verdict why;
    // These five checks share one daemon on the default port 443. The later daemon checks start
    // their own after stop_all(), so they still run if this start fails.
    if (start_as_root({}, why)) {
        check("head_table", head_table);
        check("segmented_head", segmented_head);
        check("half_closed_empty", half_closed_empty);
        check("parallel_clients", parallel_clients);
        check("silent_client", silent_client);
    } else {
        ++failed;
        say("GUEST FAIL daemon: started as root, it does not listen: " + why);
    }
    check("port_table", port_table);
    check("jail_as_root", jail_as_root);
    check("jail_as_service", jail_as_service);
    check("worker_cap", worker_cap);
    stop_all();
    check("jail_unit_tests", jail_unit_tests);

    say("GUEST SUMMARY " + cpu + ": " + std::to_string(passed) + " passed, " +
        std::to_string(failed) + " failed");
    // reboot(2) does not flush file systems itself, so that is done before the power goes.
    sync();
    (void)reboot(RB_POWER_OFF);
    // A board that cannot power off restarts, and qemu -no-reboot stops there.
    (void)reboot(RB_AUTOBOOT);
    // The kernel panics when pid 1 ends, so main must not return even if both reboot calls fail.
    for (;;) {
        pause();
    }
}
