# ARMv5TE with soft float: Marvell Kirkwood boxes, and with ARMv6 the Raspberry Pi Zero and 1.
# Run here under qemu-arm; pxa270 (XScale) is the weakest model, with no floating-point unit.
set(quillgate_gnu_triple arm-linux-gnueabi)
set(quillgate_cpu arm)
set(quillgate_qemu qemu-arm)
set(quillgate_cpu_flags -march=armv5te -marm -mfloat-abi=soft)
if(NOT quillgate_qemu_cpus)
    set(quillgate_qemu_cpus pxa270 arm1176)
endif()
set(quillgate_cpu_lacks float)
set(QUILLGATE_LIBC musl CACHE STRING "C library of the daemon")
set(QUILLGATE_DEB_ARCH armel CACHE STRING "Debian's name of the target's architecture")
# Alpine's armhf (ARMv6 with hard float: the Raspberry Pi Zero and 1) and armv7 (ARMv7 with hard
# float) both take this ARMv5TE build: it runs on both CPUs, and a static program's float ABI is
# its own, never met by another library's. Alpine has no ARMv5 port of its own.
set(QUILLGATE_ALPINE_ARCHES armhf armv7 CACHE STRING
    "Alpine's names of the architectures whose packages carry this build")
# What a worker held by a flood costs, in KiB, on Debian's armmp and Raspberry Pi kernels, which
# both run the armhf package: 54 KiB of free memory at most, rounded up (bench/guest_worker_cost,
# bench/results/choices.md).
set(quillgate_worker_kib 56)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
