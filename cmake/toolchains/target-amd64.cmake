# x86-64, run here under qemu-x86_64.
set(quillgate_gnu_triple x86_64-linux-gnu)
set(quillgate_cpu x86_64)
set(quillgate_qemu qemu-x86_64)
set(QUILLGATE_LIBC musl CACHE STRING "C library of the daemon")
set(QUILLGATE_DEB_ARCH amd64 CACHE STRING "Debian's name of the target's architecture")
# Alpine's x86_64 is the same baseline (x86-64).
set(QUILLGATE_ALPINE_ARCHES x86_64 CACHE STRING
    "Alpine's names of the architectures whose packages carry this build")
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
