# The host's own compiler, with the daemon on musl: the build that ships (the release preset).
# -DQUILLGATE_LIBC=glibc builds it on glibc instead.
set(QUILLGATE_LIBC musl CACHE STRING "C library of the daemon: musl or glibc")
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE quillgate_deb_arch
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
include(${CMAKE_CURRENT_LIST_DIR}/linux.cmake)
