# Little-endian MIPS32 release 1 without a floating-point unit: the routers of OpenWrt's ramips
# family (MT7621, MT76x8) and their kin, whose kernels do not emulate one. Run here under
# qemu-mipsel as a 4Kc and a 24Kc, as target-mips.cmake says, with the same baseline and musl
# built the same way.
set(quillgate_gnu_triple mipsel-linux-gnu)
set(quillgate_cpu mipsel)
set(quillgate_qemu qemu-mipsel)
set(quillgate_cpu_flags -march=mips32 -msoft-float -mno-abicalls)
set(quillgate_qemu_cpus 4Kc 24Kc)
set(quillgate_cpu_lacks float mips32r2)
set(QUILLGATE_LIBC musl CACHE STRING "C library of the daemon")
set(QUILLGATE_MUSL_FROM_SOURCE ON CACHE BOOL "Build musl here, for the daemon's CPU baseline")
set(QUILLGATE_DEB_ARCH mipsel CACHE STRING "Debian's name of the target's architecture")
# What a worker held by a flood costs, in KiB, on Debian's 4kc-malta kernel: 47 KiB of free memory
# at most, rounded up (bench/guest_worker_cost, bench/results/choices.md).
set(quillgate_worker_kib 48)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
