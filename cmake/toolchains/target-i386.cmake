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
# Alpine's x86, whose own packages are built for the Pentium M with SSE2 (i586 in its name, the
# Pentium M in its compiler's defaults): this build asks less of the CPU, and runs on all of them.
set(QUILLGATE_ALPINE_ARCHES x86 CACHE STRING
    "Alpine's names of the architectures whose packages carry this build")
# What a worker held by a flood costs, in KiB, on Debian's 686 kernel: 43 KiB of free memory at
# most, rounded up (bench/guest_worker_cost, bench/results/choices.md).
set(quillgate_worker_kib 44)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
