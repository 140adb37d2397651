# This machine's own compiler, with the daemon on musl: the build that ships (the release preset).
# -DQUILLGATE_LIBC=glibc builds it on glibc instead.
set(QUILLGATE_LIBC musl CACHE STRING "C library of the daemon: musl or glibc")
