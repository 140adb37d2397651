"""The datagram socket that is /dev/log inside a runner's namespace, and what
each C library writes to it."""

import re

from harness.checks import check, check_equal

# What syslog(3) sends to /dev/log from a program that never called openlog:
# "<priority>Mmm dd hh:mm:ss TAG: message". glibc's tag is the program's name,
# musl's is empty, and musl ends the message with a newline.
SYSLOG_LINE = re.compile(
    rb"<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d (quillgate|): (.*?)(\n?)\Z", re.DOTALL)
SYSLOG_FRAMING = {"glibc": ("quillgate", ""), "musl": ("", "\n")}  # tag, end
LOG_USER_ERR = 11

# errno -> what %m writes for it, from each C library's strerror.
STRERROR = {
    "EACCES": {"glibc": "Permission denied", "musl": "Permission denied"},
    "EADDRINUSE": {"glibc": "Address already in use", "musl": "Address in use"},
    "EMFILE": {"glibc": "Too many open files", "musl": "No file descriptors available"},
}


class SyslogCapture:
    """The datagram socket that is /dev/log inside the namespace."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.setblocking(False)

    def take(self):
        datagrams = []
        for _ in range(1000):
            try:
                datagrams.append(self.sock.recv(65536))
            except BlockingIOError:
                break
        return datagrams

    def check_single_error(self, libc, expected_message):
        """Exactly one datagram: priority user.err, the framing that `libc`
        gives a program without openlog, and the given text in it."""
        datagrams = self.take()
        check(len(datagrams) == 1, f"expected one syslog message, got {datagrams!r}")
        match = SYSLOG_LINE.match(datagrams[0])
        check(match is not None, f"not a syslog line from quillgate: {datagrams[0]!r}")
        check_equal(int(match.group(1)), LOG_USER_ERR, "syslog priority")
        check_equal((match.group(2).decode(), match.group(4).decode()), SYSLOG_FRAMING[libc],
                    f"syslog tag and end ({libc})")
        check_equal(match.group(3).decode(errors="replace"), expected_message,
                    f"syslog message ({libc})")
