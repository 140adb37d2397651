# The daemon on musl, as Debian packages it (musl-dev, multiarch): headers in /usr/include/TRIPLE,
# the static library and the settings that tell gcc's driver where they are in /usr/lib/TRIPLE;
# or, for a CPU baseline that Debian has no musl for, built here (cmake/musl_from_source.cmake).
# Included once by the project when QUILLGATE_LIBC is musl; it fills the flags that the daemon's
# own objects and programs take (QUILLGATE_LIBC_COMPILE_OPTIONS, QUILLGATE_LIBC_LINK_OPTIONS,
# QUILLGATE_LIBC_LINK_LIBRARIES), and the headers of a C program of its own build
# (QUILLGATE_LIBC_C_FLAGS). The unit tests and GoogleTest link the compiler's own glibc,
# with the same objects where the baseline allows: Debian has no C++ runtime library for musl,
# and the daemon needs none.
include_guard(GLOBAL)

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine OUTPUT_VARIABLE gnu_machine
                OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "^i[3-6]86-" "i386-" musl_triple "${gnu_machine}")
string(REPLACE "-gnu" "-musl" musl_triple "${musl_triple}")
if(QUILLGATE_MUSL_FROM_SOURCE)
    # A CPU baseline that Debian's musl is not built for: built here, with its start files.
    include(${CMAKE_CURRENT_LIST_DIR}/musl_from_source.cmake)
else()
    set(musl_driver_settings /usr/lib/${musl_triple}/musl-gcc.specs)
    if(NOT EXISTS ${musl_driver_settings})
        message(FATAL_ERROR "musl for ${gnu_machine} is missing (${musl_driver_settings}): "
                            "install musl-dev for the architecture, or configure with "
                            "-DQUILLGATE_LIBC=glibc")
    endif()
    set(musl_include_dir /usr/include/${musl_triple})
    set(musl_link_options -specs=${musl_driver_settings})
    set(musl_link_libraries "")
endif()

# The C++ headers are libstdc++'s, which the daemon uses only for templates that compile to
# plain code (span, string_view, min); nothing of the library itself is linked. They must come
# before the C headers, which they include in turn, and the C headers must be musl's alone.
# (SHELL: keeps CMake from merging the repeated -isystem.)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -xc++ -E -v /dev/null
                OUTPUT_QUIET ERROR_VARIABLE compiler_search)
string(REGEX MATCHALL "\n (/[^\n]*c\\+\\+[^\n]*)" cxx_dirs "${compiler_search}")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE compiler_include OUTPUT_STRIP_TRAILING_WHITESPACE)
set(QUILLGATE_LIBC_COMPILE_OPTIONS -nostdinc)
foreach(dir IN LISTS cxx_dirs)
    string(STRIP "${dir}" dir)
    list(APPEND QUILLGATE_LIBC_COMPILE_OPTIONS "SHELL:-isystem ${dir}")
endforeach()
# libstdc++ was configured for glibc and asks for its version; musl is no glibc of any version.
list(APPEND QUILLGATE_LIBC_COMPILE_OPTIONS "SHELL:-isystem ${musl_include_dir}"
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
# The same headers, in the same order, for a C program built against this musl by a build of its
# own (BusyBox for the big-endian MIPS guest, cmake/busybox_from_source.cmake).
set(QUILLGATE_LIBC_C_FLAGS -nostdinc -isystem ${musl_include_dir} -isystem ${compiler_include}
    -idirafter ${kernel_dir})

# musl's start files and library (options, then what follows the daemon's objects on the link
# line). A static musl program does not apply a read-only relocation segment, whose page
# alignment would only pad the file.
set(QUILLGATE_LIBC_LINK_OPTIONS ${musl_link_options} LINKER:-z,norelro)
set(QUILLGATE_LIBC_LINK_LIBRARIES ${musl_link_libraries})
