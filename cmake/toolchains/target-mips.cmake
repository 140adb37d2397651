# Big-endian MIPS32 release 1 without a floating-point unit: the routers of OpenWrt's ath79
# family and their kin, whose kernels do not emulate one. Run here under qemu-mips as a 4Kc,
# the weakest model, with no unit and no release 2 instructions; the 24Kc is the usual router core.
# Debian's libraries for MIPS use the unit, so musl and libgcc's routines are built here, from
# Debian's sources, for this baseline (cmake/musl_from_source.cmake). The daemon is static at a
# fixed address, so it needs none of the position-independent calling convention (abicalls):
# without it, calls and globals take fewer instructions, and the daemon is 54 KB in place of 61
# (with code kept apart from read-only data, -z separate-code: 59 KB in place of 68).
set(quillgate_gnu_triple mips-linux-gnu)
set(quillgate_cpu mips)
set(quillgate_qemu qemu-mips)
set(quillgate_cpu_flags -march=mips32 -msoft-float -mno-abicalls)
set(quillgate_qemu_cpus 4Kc 24Kc)
set(quillgate_cpu_lacks float mips32r2)
set(QUILLGATE_LIBC musl CACHE STRING "C library of the daemon")
set(QUILLGATE_MUSL_FROM_SOURCE ON CACHE BOOL "Build musl here, for the daemon's CPU baseline")
set(QUILLGATE_DEB_ARCH mips CACHE STRING "Debian's name of the target's architecture")
# What a worker held by a flood costs, in KiB: little-endian MIPS's figure. The small kernel built
# for this guest took 41 KiB of free memory a worker at most, and routers' kernels are configured
# more like Debian's 4kc-malta, on which a worker took 47 (bench/results/choices.md).
set(quillgate_worker_kib 48)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
