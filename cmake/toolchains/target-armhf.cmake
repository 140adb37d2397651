# ARMv7 with hard float, run here under qemu-arm.
set(quillgate_gnu_triple arm-linux-gnueabihf)
set(quillgate_cpu arm)
set(quillgate_qemu qemu-arm)
set(quillgate_deb_arch armhf)
set(QUILLGATE_LIBC musl CACHE STRING "C library of the daemon")
include(${CMAKE_CURRENT_LIST_DIR}/linux.cmake)
