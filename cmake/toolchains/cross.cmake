# What every toolchain file for another CPU shares: Debian's cross compiler for it, where to find
# the target's libraries, and qemu-user to run its programs here. A target's file sets, before
# including this one:
#   quillgate_gnu_triple   the prefix of Debian's compiler for the CPU (aarch64-linux-gnu)
#   quillgate_cpu          the CPU, as CMAKE_SYSTEM_PROCESSOR names it (aarch64)
#   quillgate_qemu         the qemu-user program that runs the CPU's programs (qemu-aarch64)
# and, where the CPU's baseline is not the compiler's own:
#   quillgate_cpu_flags    the daemon's CPU baseline: -march and the float ABI (-march=i586);
#                          everything built for the daemon takes it, the C library included
#   quillgate_qemu_cpus    qemu's models of the weakest CPUs the daemon must run on: the whole
#                          end-to-end suite runs on the first, its exact answers on the others
#   quillgate_cpu_lacks    what those CPUs lack, which the daemon must not use (float: no
#                          floating-point unit; i686: no cmov; mips32r2: only MIPS32 release 1;
#                          beyond-rv64gc: nothing past RV64GC); tests/runtime/check_instructions.sh
#                          reads the binary for it
#   quillgate_worker_kib   what a worker held by a silent client costs on the CPU's kernels, in
#                          KiB, from which the service scripts work out the cap on the daemon's
#                          processes for the machine's memory; without it, the figure of
#                          dist/daemon_processes.sh, x86-64's
# CMake reads a toolchain file again for every compiler check, so it only names things: what a
# C library needs is set up once, by cmake/musl.cmake.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${quillgate_cpu})
set(CMAKE_C_COMPILER ${quillgate_gnu_triple}-gcc)
set(CMAKE_CXX_COMPILER ${quillgate_gnu_triple}-g++)
# Libraries and packages (GoogleTest) only for the target; programs (python3) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${quillgate_gnu_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Tests run the target's programs through the emulator. The static daemon needs no more; the unit
# tests find the glibc they link in the folder where Debian's cross compiler keeps it.
set(CMAKE_CROSSCOMPILING_EMULATOR ${quillgate_qemu} -L /usr/${quillgate_gnu_triple})
set(QUILLGATE_CPU_FLAGS "${quillgate_cpu_flags}" CACHE STRING "The daemon's CPU baseline")
set(QUILLGATE_QEMU_CPUS "${quillgate_qemu_cpus}" CACHE STRING
    "qemu's models of the weakest CPUs that the daemon's end-to-end tests run on")
set(QUILLGATE_CPU_LACKS "${quillgate_cpu_lacks}" CACHE STRING
    "What the weakest CPUs lack, which the daemon must not use")
set(QUILLGATE_WORKER_KIB "${quillgate_worker_kib}" CACHE STRING
    "What a worker costs on the target's CPU, in KiB (empty: the figure of daemon_processes.sh)")
