# Debian's armhf, ARMv7 and later, and Raspberry Pi OS, which calls itself armhf too but runs on
# the ARMv6 of the Raspberry Pi Zero and 1: a build for ARMv7 dies there by SIGILL. A static
# program's float ABI is its own, so the armhf package carries the ARMv5TE soft-float build of
# armel, which runs on all of them; the daemon does no floating-point work that a VFP unit could
# speed up. Run here under qemu-arm as the Pi Zero's ARM1176, and as a Cortex-A7.
set(quillgate_qemu_cpus arm1176 cortex-a7)
set(QUILLGATE_DEB_ARCH armhf CACHE STRING "Debian's name of the target's architecture")
# Alpine's armhf and armv7 packages carry the armel build, the same programs (target-armel.cmake).
set(QUILLGATE_ALPINE_ARCHES "" CACHE STRING
    "Alpine's names of the architectures whose packages carry this build")
include(${CMAKE_CURRENT_LIST_DIR}/target-armel.cmake)
