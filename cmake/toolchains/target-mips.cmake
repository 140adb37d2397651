# Big-endian MIPS32, the CPU of many routers, run here under qemu-mips. Debian has no musl for
# it, so the daemon links glibc statically.
set(quillgate_gnu_triple mips-linux-gnu)
set(quillgate_cpu mips)
set(quillgate_qemu qemu-mips)
set(QUILLGATE_LIBC glibc CACHE STRING "C library of the daemon")
set(QUILLGATE_DEB_ARCH mips CACHE STRING "Debian's name of the target's architecture")
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
