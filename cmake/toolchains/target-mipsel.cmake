# Little-endian MIPS32, run here under qemu-mipsel.
set(quillgate_gnu_triple mipsel-linux-gnu)
set(quillgate_cpu mipsel)
set(quillgate_qemu qemu-mipsel)
set(QUILLGATE_LIBC musl CACHE STRING "C library of the daemon")
set(QUILLGATE_DEB_ARCH mipsel CACHE STRING "Debian's name of the target's architecture")
# Code shares its pages with the read-only data: on pages of its own, the daemon would take
# 68,704 bytes, over the 64 KiB that runtime.size allows (bench/results/choices.md).
set(QUILLGATE_SEPARATE_CODE OFF CACHE BOOL "Code on pages of its own, apart from read-only data")
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
