# Little-endian MIPS32, run here under qemu-mipsel.
set(quillgate_gnu_triple mipsel-linux-gnu)
set(quillgate_cpu mipsel)
set(quillgate_qemu qemu-mipsel)
set(quillgate_deb_arch mipsel)
set(QUILLGATE_LIBC musl CACHE STRING "C library of the daemon")
include(${CMAKE_CURRENT_LIST_DIR}/linux.cmake)
