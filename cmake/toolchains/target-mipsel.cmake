# Little-endian MIPS32, run here under qemu-mipsel.
set(quillgate_gnu_triple mipsel-linux-gnu)
set(quillgate_cpu mipsel)
set(quillgate_qemu qemu-mipsel)
set(QUILLGATE_LIBC musl CACHE STRING "C library of the daemon")
set(QUILLGATE_DEB_ARCH mipsel CACHE STRING "Debian's name of the target's architecture")
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
