# 64-bit RISC-V: StarFive's VisionFive 2, Milk-V's boards, Allwinner's D1 boards, Banana Pi's
# BPI-F3, and OpenWrt's RISC-V targets. Every RISC-V board that runs Linux has RV64GC (the
# integer, multiply, atomic, single and double precision float and compressed instructions),
# which Linux and Debian's riscv64 require, and the double-float ABI (lp64d), which Debian's
# compiler uses; nothing later (vector, bit manipulation) is taken for granted. Run here under
# qemu-riscv64 as SiFive's U54, plain RV64GC, whose model ends a program by SIGILL at a bit
# manipulation instruction, which qemu's default model runs (bench/results/release.md). Debian
# 12 has no musl for riscv64: it is built here from Debian's source
# (cmake/musl_from_source.cmake), with this baseline.
set(quillgate_gnu_triple riscv64-linux-gnu)
set(quillgate_cpu riscv64)
set(quillgate_qemu qemu-riscv64)
set(quillgate_cpu_flags -march=rv64gc -mabi=lp64d)
set(quillgate_qemu_cpus sifive-u54)
set(quillgate_cpu_lacks beyond-rv64gc)
set(QUILLGATE_LIBC musl CACHE STRING "C library of the daemon")
set(QUILLGATE_MUSL_FROM_SOURCE ON CACHE BOOL "Build musl here, for the daemon's CPU baseline")
set(QUILLGATE_DEB_ARCH riscv64 CACHE STRING "Debian's name of the target's architecture")
# Alpine's riscv64 is the same baseline (RV64GC, lp64d).
set(QUILLGATE_ALPINE_ARCHES riscv64 CACHE STRING
    "Alpine's names of the architectures whose packages carry this build")
# What a worker held by a flood costs, in KiB, on Debian 13's riscv64 kernel: 79 KiB of free memory
# at most, rounded up (bench/guest_worker_cost, bench/results/choices.md).
set(quillgate_worker_kib 80)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
