# ARMv7 with hard float, run here under qemu-arm.
set(quillgate_gnu_triple arm-linux-gnueabihf)
set(quillgate_cpu arm)
set(quillgate_qemu qemu-arm)
set(QUILLGATE_LIBC musl CACHE STRING "C library of the daemon")
set(QUILLGATE_DEB_ARCH armhf CACHE STRING "Debian's name of the target's architecture")
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
