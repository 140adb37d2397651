# BusyBox built here from Debian's busybox source package with Debian's configuration of
# busybox-static (debian/config/pkg/static), static, on musl, for two uses:
# - the guest of a CPU that Debian builds no busybox-static for, big-endian MIPS: on the musl
#   that cmake/musl_from_source.cmake builds for the target and with the target's CPU flags
#   (QUILLGATE_CPU_FLAGS); included by tests/guest/CMakeLists.txt for that CPU alone;
# - this machine's own, for the install tests of the Alpine package, whose install script makes
#   the daemon's user with BusyBox's addgroup -S and adduser -S, which Debian leaves out: on
#   Debian's musl (musl-dev), the build that ships on this machine; included by
#   tests/install/CMakeLists.txt, which sets busybox_settings to turn them on.
# It sets busybox_from_source, the program's path. busybox_settings, when set before the
# include, holds settings of the configuration beyond Debian's, NAME=VALUE each (NAME without
# CONFIG_, VALUE n to turn it off), each of which must change what Debian's configuration has.
#
# Once per build folder, into busybox-from-source/ there, and again only when the compiler, the
# flags or the settings change (the stamp also names the package built); the source package is
# fetched once for the tree (cmake/debian_source.cmake). Debian's configuration is for glibc; of
# what it turns on, musl lacks three things, which are turned off, and make silentoldconfig must
# then leave the configuration as written, Debian's but for them and busybox_settings:
# - EXTRA_COMPAT (grep -z, and grep's GNU matching) and FEATURE_VI_REGEX_SEARCH call GNU's regex
#   interface (re_compile_pattern, re_search), which musl does not have;
# - UBIRENAME includes <mtd/mtd-user.h>, a kernel header beyond the linux/, asm/ and asm-generic/
#   that musl's programs take here (Debian's configuration has the other MTD and UBI applets off).
#
# The link is musl's alone: BusyBox's make gives its LDFLAGS to its partial links (ld -r) too,
# and its trylink probes the linker's options by linking a test program with them, so musl's
# start files and libraries are not options of the link but the compiler driver's own specs in
# a file (-specs), which only a whole program's link reads: crt1.o and crti.o, the objects,
# libgcc.a and libc.a, crtn.o, the daemon's own order, and nothing of glibc's. libgcc.a is the
# one built with musl for MIPS (the compiler's is for a floating-point unit), the compiler's own
# on this machine. GNU ld only warns where objects of another float ABI meet, so the link takes
# --fatal-warnings. Read back: every file the linker loaded, as its map lists them, is BusyBox's
# own, musl's or that libgcc.a; for MIPS, readelf -A says soft float and the -march
# (check_baseline); readelf -l an executable with no interpreter and no dynamic section.
# BusyBox's and musl's own sources warn in places; their warnings stay in the logs beside.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/debian_source.cmake)

if(QUILLGATE_MUSL_FROM_SOURCE AND CMAKE_SYSTEM_PROCESSOR MATCHES "^mips(el)?$")
    set(compiler_c ${CMAKE_C_COMPILER})
    set(lib ${musl_lib_dir})
    set(libgcc ${lib}/libgcc.a)
elseif(NOT CMAKE_CROSSCOMPILING AND QUILLGATE_LIBC STREQUAL "musl" AND
       NOT QUILLGATE_MUSL_FROM_SOURCE)
    # The C compiler beside the C++ one, which the project has no C language of its own for.
    if(NOT CMAKE_CXX_COMPILER MATCHES "^(.*)[gc][+][+]([^/]*)$")
        message(FATAL_ERROR "BusyBox from source: no C compiler beside ${CMAKE_CXX_COMPILER}")
    endif()
    set(compiler_c ${CMAKE_MATCH_1}gcc${CMAKE_MATCH_2})
    set(lib /usr/lib/${musl_triple})
    execute_process(COMMAND ${compiler_c} -print-libgcc-file-name OUTPUT_VARIABLE libgcc
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
else()
    message(FATAL_ERROR "BusyBox is built here on the musl built here for MIPS, or on Debian's "
                        "musl for this machine, not for ${CMAKE_SYSTEM_PROCESSOR} "
                        "(QUILLGATE_LIBC '${QUILLGATE_LIBC}', QUILLGATE_MUSL_FROM_SOURCE "
                        "'${QUILLGATE_MUSL_FROM_SOURCE}')")
endif()

set(root ${CMAKE_BINARY_DIR}/busybox-from-source)
set(busybox_from_source ${root}/busybox)
set(settings EXTRA_COMPAT=n FEATURE_VI_REGEX_SEARCH=n UBIRENAME=n ${busybox_settings})
# As for musl: without position-independent code, which -mno-abicalls refuses.
set(build_flags ${QUILLGATE_CPU_FLAGS} -fno-pie)

if(NOT IS_ABSOLUTE "${compiler_c}")
    find_program(busybox_compiler ${compiler_c} REQUIRED)
    set(compiler_c ${busybox_compiler})
endif()
if(NOT compiler_c MATCHES "^(.*[-/])gcc$" OR NOT EXISTS "${libgcc}")
    message(FATAL_ERROR "BusyBox's make takes the compiler as a prefix (CROSS_COMPILE): "
                        "${compiler_c} is no PREFIX-gcc, or has no libgcc.a ('${libgcc}')")
endif()
set(cross_compile ${CMAKE_MATCH_1})

# What the build depends on; the stamp holds it, and the package's .dsc, once everything is built
# and checked.
string(JOIN " " built_for ${compiler_c} ${CMAKE_CXX_COMPILER_VERSION} ${build_flags} settings:
       ${settings})
set(stamp ${root}/built-for)
if(EXISTS ${stamp} AND EXISTS ${busybox_from_source})
    file(READ ${stamp} built)
    if(built MATCHES "^(.*) busybox_[^ ]*[.]dsc$" AND CMAKE_MATCH_1 STREQUAL built_for)
        return()
    endif()
endif()

string(TIMESTAMP started "%s")
message(STATUS "BusyBox for ${built_for}: building it from Debian's source, once for this build "
               "folder (${root})")
debian_source_tools(make)
file(REMOVE_RECURSE ${root})
file(MAKE_DIRECTORY ${root}/build)
debian_source_package(busybox ${root} busybox_description)
string(TIMESTAMP fetched "%s")
debian_source_unpack(${busybox_description} ${root} ${root}/source busybox_source)

# Debian's configuration, less what musl lacks and with busybox_settings: each must change a line
# of it, or Debian has changed it and the settings want reading again.
set(debian_config ${busybox_source}/debian/config/pkg/static)
if(NOT EXISTS ${debian_config})
    message(FATAL_ERROR "BusyBox from source: no debian/config/pkg/static in ${busybox_source}")
endif()
file(READ ${debian_config} config)
foreach(setting IN LISTS settings)
    if(NOT setting MATCHES "^([A-Z0-9_]+)=(.+)$")
        message(FATAL_ERROR "BusyBox from source: '${setting}' is no NAME=VALUE setting")
    endif()
    set(option ${CMAKE_MATCH_1})
    if(CMAKE_MATCH_2 STREQUAL "n")
        set(line "# CONFIG_${option} is not set")
    else()
        set(line "CONFIG_${option}=${CMAKE_MATCH_2}")
    endif()
    string(REGEX REPLACE "(^|\n)(# CONFIG_${option} is not set|CONFIG_${option}=[^\n]*)\n"
           "\\1${line}\n" changed "${config}")
    if(changed STREQUAL config)
        message(FATAL_ERROR "BusyBox from source: ${debian_config} has no CONFIG_${option} to "
                            "set, or has '${line}' already")
    endif()
    set(config "${changed}")
endforeach()
file(WRITE ${root}/build/.config "${config}")

# make runs outside any make that runs CMake, whose job server it must not take; Kconfig writes
# no date into the configuration, so that it can be compared with what was written.
set(busybox_make ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MFLAGS KCONFIG_NOTIMESTAMP=1
    make -f ${busybox_source}/Makefile KBUILD_SRC=${busybox_source} CROSS_COMPILE=${cross_compile})
debian_source_step(${root} busybox-oldconfig ${root}/build ${busybox_make} silentoldconfig)
file(READ ${root}/build/.config configured)
if(NOT configured STREQUAL config)
    message(FATAL_ERROR "BusyBox from source: make silentoldconfig changed the configuration (diff "
                        "${debian_config} ${root}/build/.config)")
endif()

file(WRITE ${root}/musl.specs
     "*startfile:\n${lib}/crt1.o ${lib}/crti.o\n\n*endfile:\n${lib}/crtn.o\n\n"
     "*libgcc:\n${libgcc}\n\n*lib:\n${lib}/libc.a\n\n")
# LDLIBS empty: the libraries that BusyBox's make names (-lm, -lcrypt, -lresolv, -lrt) are in
# musl's libc.a, and -l would find glibc's.
string(JOIN " " cflags ${build_flags} ${QUILLGATE_LIBC_C_FLAGS})
debian_source_step(${root} busybox-make ${root}/build ${busybox_make} -j2 busybox SKIP_STRIP=y
                   "CONFIG_EXTRA_CFLAGS=${cflags}"
                   "CONFIG_EXTRA_LDFLAGS=-specs=${root}/musl.specs -Wl,--fatal-warnings"
                   LDLIBS=)
file(COPY_FILE ${root}/build/busybox ${busybox_from_source})

# Read back: the linker's inputs, then the program.
file(STRINGS ${root}/build/busybox_unstripped.map loaded REGEX "^LOAD ")
list(TRANSFORM loaded REPLACE "^LOAD " "")
set(foreign "")
foreach(input IN LISTS loaded)
    get_filename_component(folder "${input}" DIRECTORY)
    get_filename_component(name "${input}" NAME)
    if(IS_ABSOLUTE "${input}" AND NOT input STREQUAL libgcc AND
       NOT (folder STREQUAL lib AND name MATCHES "^(crt[1in][.]o|libc[.]a)$"))
        list(APPEND foreign ${input})
    endif()
endforeach()
if(NOT "${lib}/libc.a" IN_LIST loaded OR foreign)
    message(FATAL_ERROR "BusyBox from source: the linker loaded, beside BusyBox's own objects, "
                        "other files than musl's of ${lib} and ${libgcc}: '${foreign}' (map: "
                        "${root}/build/busybox_unstripped.map)")
endif()
if(CMAKE_CROSSCOMPILING)
    check_baseline(${busybox_from_source})
endif()
execute_process(COMMAND ${CMAKE_READELF} -lW ${busybox_from_source} OUTPUT_VARIABLE segments
                RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT segments MATCHES "Elf file type is EXEC " OR
   segments MATCHES "\n *(INTERP|DYNAMIC) ")
    message(FATAL_ERROR "BusyBox from source: ${busybox_from_source} is no static executable "
                        "without an interpreter (readelf -l):\n${segments}")
endif()

get_filename_component(description_name ${busybox_description} NAME)
file(WRITE ${stamp} "${built_for} ${description_name}")
string(TIMESTAMP finished "%s")
math(EXPR fetching "${fetched} - ${started}")
math(EXPR building "${finished} - ${fetched}")
message(STATUS "BusyBox ${description_name}, built and checked: source fetched in ${fetching} s, "
               "built in ${building} s")
