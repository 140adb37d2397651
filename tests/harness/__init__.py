"""What the runners of quillgate's tests and benchmarks share: starting the
daemon in namespaces of their own, finding it, talking to it, reading its log.

The runners import it as the package `harness`, with the folder above it
(tests/) on Python's path: CTest sets PYTHONPATH for the test runners, and
bench/run and bench/flood set it for the benchmarks.

    checks      Failure, Skip and the checks that raise them
    processes   /proc, reaping orphans, running helper programs, waiting
    daemon      finding the daemon and its workers, whether port 80 listens,
                which C library a binary has; Harness, which starts and
                stops the daemon for a case
    client      a raw TCP client to port 80, and the exact redirect
    syslog      the /dev/log capture, and what each C library writes there
    namespaces  running a runner again as pid 1 of fresh namespaces
    packages    installing what a test lacks, through scripts/install-deps
    https       the HTTPS service that real clients end on, its name and
                certificate, and running a client program
    capture     tcpdump on port 80, and the connections it saw
    flood       silent connections against the cap on the daemon's processes
"""
