# 64-bit ARM (ARMv8), run here under qemu-aarch64.
set(quillgate_gnu_triple aarch64-linux-gnu)
set(quillgate_cpu aarch64)
set(quillgate_qemu qemu-aarch64)
set(QUILLGATE_LIBC musl CACHE STRING "C library of the daemon")
set(QUILLGATE_DEB_ARCH arm64 CACHE STRING "Debian's name of the target's architecture")
# Alpine's aarch64 is the same baseline (ARMv8-A).
set(QUILLGATE_ALPINE_ARCHES aarch64 CACHE STRING
    "Alpine's names of the architectures whose packages carry this build")
# What a worker held by a flood costs, in KiB, on Debian's arm64 kernel: 69 KiB of free memory at
# most, rounded up (bench/guest_worker_cost, bench/results/choices.md).
set(quillgate_worker_kib 72)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
