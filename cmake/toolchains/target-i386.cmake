# 32-bit x86 from the Pentium on (no cmov): old PCs, thin clients, OpenWrt's x86 legacy images.
# Run here under qemu-i386 as a Pentium.
set(quillgate_gnu_triple i686-linux-gnu)
set(quillgate_cpu i686)
set(quillgate_qemu qemu-i386)
set(quillgate_cpu_flags -march=i586)
set(quillgate_qemu_cpus pentium)
set(quillgate_cpu_lacks i686)
set(QUILLGATE_LIBC musl CACHE STRING "C library of the daemon")
set(QUILLGATE_DEB_ARCH i386 CACHE STRING "Debian's name of the target's architecture")
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
