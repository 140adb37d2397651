# x86-64, run here under qemu-x86_64.
set(quillgate_gnu_triple x86_64-linux-gnu)
set(quillgate_cpu x86_64)
set(quillgate_qemu qemu-x86_64)
set(QUILLGATE_LIBC musl CACHE STRING "C library of the daemon")
set(QUILLGATE_DEB_ARCH amd64 CACHE STRING "Debian's name of the target's architecture")
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
