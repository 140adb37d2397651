# What every build of quillgate for Linux shares: the compiler for a CPU, and the C library the
# daemon links statically. The toolchain file of a target sets, before including this one:
#   quillgate_gnu_triple   the prefix of Debian's compiler for the CPU (aarch64-linux-gnu); empty
#                          for the host's own compiler
#   quillgate_cpu          the CPU, as CMAKE_SYSTEM_PROCESSOR names it (aarch64)
#   quillgate_qemu         the qemu-user program that runs the CPU's programs here (qemu-aarch64)
#   quillgate_deb_arch     Debian's name of the architecture (arm64), for the package
#   QUILLGATE_LIBC         musl, or glibc where Debian has no musl for the CPU
# A target's programs run here under qemu-user: tests through CMAKE_CROSSCOMPILING_EMULATOR. The
# unit tests and GoogleTest link the compiler's own glibc (musl has no C++ runtime library in
# Debian); only the daemon is built on musl, with the flags this file puts in
# QUILLGATE_LIBC_COMPILE_OPTIONS and QUILLGATE_LIBC_LINK_OPTIONS.

if(quillgate_gnu_triple)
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
    # The static daemon needs no more; the unit tests find the glibc they link in the folder
    # where Debian's cross compiler keeps it.
    set(CMAKE_CROSSCOMPILING_EMULATOR ${quillgate_qemu} -L /usr/${quillgate_gnu_triple})
    set(compiler ${quillgate_gnu_triple}-g++)
else()
    set(compiler c++)
endif()
set(QUILLGATE_DEB_ARCH "${quillgate_deb_arch}" CACHE STRING "Debian's name of the target's architecture")

if(NOT QUILLGATE_LIBC STREQUAL "musl")
    return()
endif()

# musl as Debian packages it (musl-dev, multiarch): headers in /usr/include/TRIPLE, the static
# library and the settings that tell gcc's driver where they are, in /usr/lib/TRIPLE.
execute_process(COMMAND ${compiler} -dumpmachine OUTPUT_VARIABLE gnu_machine
                OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "^i[3-6]86-" "i386-" musl_triple "${gnu_machine}")
string(REPLACE "-gnu" "-musl" musl_triple "${musl_triple}")
set(musl_driver_settings /usr/lib/${musl_triple}/musl-gcc.specs)
if(NOT EXISTS ${musl_driver_settings})
    message(FATAL_ERROR "musl for ${gnu_machine} is missing (${musl_driver_settings}): install "
                        "musl-dev for the architecture, or configure with -DQUILLGATE_LIBC=glibc")
endif()

# The C++ headers are libstdc++'s, which the daemon uses only for templates that compile to
# plain code (span, string_view, min); nothing of the library itself is linked. They must come
# before the C headers, which they include in turn, and the C headers must be musl's alone.
# (SHELL: keeps CMake from merging the repeated -isystem.)
execute_process(COMMAND ${compiler} -xc++ -E -v /dev/null
                OUTPUT_QUIET ERROR_VARIABLE compiler_search)
string(REGEX MATCHALL "\n (/[^\n]*c\\+\\+[^\n]*)" cxx_dirs "${compiler_search}")
execute_process(COMMAND ${compiler} -print-file-name=include OUTPUT_VARIABLE compiler_include
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(QUILLGATE_LIBC_COMPILE_OPTIONS -nostdinc)
foreach(dir IN LISTS cxx_dirs)
    string(STRIP "${dir}" dir)
    list(APPEND QUILLGATE_LIBC_COMPILE_OPTIONS "SHELL:-isystem ${dir}")
endforeach()
# libstdc++ was configured for glibc and asks for its version; musl is no glibc of any version.
list(APPEND QUILLGATE_LIBC_COMPILE_OPTIONS "SHELL:-isystem /usr/include/${musl_triple}"
     "SHELL:-isystem ${compiler_include}" "-D__GLIBC_PREREQ(major,minor)=0")
# The kernel's own headers (linux/, asm/, asm-generic/), for the jail's filter. Debian keeps them
# beside its glibc headers, which must stay out of sight, so only those three folders are linked
# into a folder of the build's own.
if(EXISTS /usr/${gnu_machine}/include/asm)
    set(kernel_headers /usr/${gnu_machine}/include)
    set(kernel_asm /usr/${gnu_machine}/include/asm)
else()
    set(kernel_headers /usr/include)
    set(kernel_asm /usr/include/${gnu_machine}/asm)
endif()
set(kernel_dir ${CMAKE_BINARY_DIR}/kernel-headers)
file(MAKE_DIRECTORY ${kernel_dir})
file(CREATE_LINK ${kernel_headers}/linux ${kernel_dir}/linux SYMBOLIC)
file(CREATE_LINK ${kernel_headers}/asm-generic ${kernel_dir}/asm-generic SYMBOLIC)
file(CREATE_LINK ${kernel_asm} ${kernel_dir}/asm SYMBOLIC)
list(APPEND QUILLGATE_LIBC_COMPILE_OPTIONS "SHELL:-idirafter ${kernel_dir}")
# musl's start files and library. A static musl program does not apply a read-only relocation
# segment, whose page alignment would only pad the file.
set(QUILLGATE_LIBC_LINK_OPTIONS -specs=${musl_driver_settings} LINKER:-z,norelro)
