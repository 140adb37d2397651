# musl, and the compiler's routines that it and the daemon call, for a CPU that Debian has no musl
# for: built here from Debian's sources, with the target's CPU baseline. That is MIPS32 release 1
# without a floating-point unit, as most routers' MIPS cores are (Debian's musl, glibc and libgcc
# for MIPS use the unit and release 2), and 64-bit RISC-V, for which Debian 12 has no musl at all.
# Included by cmake/musl.cmake when the toolchain file sets QUILLGATE_MUSL_FROM_SOURCE; it sets
# musl_include_dir, musl_link_options and musl_link_libraries for the daemon, musl_lib_dir (the
# start files, libc.a and libgcc.a, which BusyBox for the guest links too), and
# musl_baseline_is_compilers: whether the daemon's objects keep the cross compiler's own ABI, so
# that the unit tests may link them with its glibc.
#
# Everything is built with the target's CPU flags (QUILLGATE_CPU_FLAGS), once per build folder,
# into musl-from-source/ there, and again only when the compiler or the flags change; what it is
# built from is fetched once for the whole tree (cmake/debian_source.cmake):
# - musl from Debian's source package (apt-get source), through a deb-src entry and apt lists of
#   its own: the machine's apt configuration stays as it is. Its static library, its start files
#   crt1.o, crti.o and crtn.o, and its headers;
# - libgcc's routines for what the CPU lacks or its ABI leaves to software. On MIPS, from Debian's
#   gcc-N-source package (apt-get download; the few files needed are unpacked from its 80 MB
#   tarball, and the package is deleted): soft-fp's single and double precision arithmetic and
#   conversions, and the 64-bit integer helpers of libgcc2.c; long double is double on this ABI.
#   On RISC-V the cross compiler's own libgcc.a serves: Debian builds it for RV64GC and the
#   double-float ABI (lp64d), the baseline itself, and what the daemon takes from it is the
#   128-bit long double's arithmetic that musl's printf calls, done in software on every RISC-V
#   CPU, and with the integer and double registers alone.
# The daemon links them and nothing else (-nostdlib): not the compiler's crtbegin.o and crtend.o
# (on MIPS built for the unit and release 2; musl runs the constructors itself, and the daemon
# needs no __dso_handle), nor on MIPS Debian's libgcc.a, whose routines use the unit. GNU ld only
# warns where objects of another float ABI or calling convention meet, so the daemon's link takes
# --fatal-warnings; and every object is read back before it is used: readelf says the float ABI
# and the instruction set of each (MIPS: soft float and the -march; RISC-V: the double-float ABI
# and RV64GC's extensions alone), and on MIPS nm finds each routine in its object (libgcc2.c
# compiles to an empty object, without a word, when a setting is missing).
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/debian_source.cmake)

if(QUILLGATE_SANITIZE OR (DEFINED QUILLGATE_STATIC AND NOT QUILLGATE_STATIC))
    message(FATAL_ERROR "musl built from source is a static library: the daemon can only be "
                        "linked statically, without sanitizers")
endif()

# -fno-pie: Debian's compiler makes position-independent code by default, which the static
# daemon does not need and which MIPS's -mno-abicalls refuses.
set(build_flags ${QUILLGATE_CPU_FLAGS} -fno-pie)
string(REGEX MATCH "-march=([^;]*)" march "${QUILLGATE_CPU_FLAGS}")
set(march ${CMAKE_MATCH_1})
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^mips(el)?$")
    # No floating-point unit: libgcc's routines are built here, for soft float.
    set(libgcc_cpu mips)
    set(musl_baseline_is_compilers OFF)
    if(NOT march OR NOT "${QUILLGATE_CPU_FLAGS}" MATCHES "(^|;)-msoft-float(;|$)")
        message(FATAL_ERROR "QUILLGATE_CPU_FLAGS (${QUILLGATE_CPU_FLAGS}) names no -march and no "
                            "-msoft-float: musl is built here for MIPS only without a "
                            "floating-point unit")
    endif()
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "riscv64")
    # RV64GC with the double-float ABI, the compiler's own: its libgcc.a serves.
    set(libgcc_cpu "")
    set(musl_baseline_is_compilers ON)
    if(NOT march STREQUAL "rv64gc" OR
       NOT "${QUILLGATE_CPU_FLAGS}" MATCHES "(^|;)-mabi=lp64d(;|$)")
        message(FATAL_ERROR "QUILLGATE_CPU_FLAGS (${QUILLGATE_CPU_FLAGS}) is not -march=rv64gc "
                            "-mabi=lp64d: musl is built here for RISC-V only with the baseline "
                            "of Debian's libgcc")
    endif()
else()
    message(FATAL_ERROR "musl from source is set up for 32-bit MIPS and 64-bit RISC-V, not "
                        "${CMAKE_SYSTEM_PROCESSOR}")
endif()
set(compiler_c ${CMAKE_C_COMPILER})
if(NOT IS_ABSOLUTE "${compiler_c}")
    find_program(compiler_c_path ${compiler_c} REQUIRED)
    set(compiler_c ${compiler_c_path})
endif()

set(root ${CMAKE_BINARY_DIR}/musl-from-source)
set(musl_include_dir ${root}/include)
set(lib ${root}/lib)
set(musl_lib_dir ${lib})
set(musl_link_options -nostdlib ${lib}/crt1.o ${lib}/crti.o LINKER:--fatal-warnings)
set(musl_link_libraries ${lib}/libc.a ${lib}/libgcc.a ${lib}/crtn.o)

# What the build depends on; the stamp holds it once everything is built and checked.
string(JOIN " " built_for ${compiler_c} ${CMAKE_CXX_COMPILER_VERSION} ${build_flags})
set(stamp ${root}/built-for)
if(EXISTS ${stamp})
    file(READ ${stamp} built)
    if(built STREQUAL built_for)
        return()
    endif()
endif()

string(TIMESTAMP started "%s")
message(STATUS "musl and libgcc's routines for ${built_for}: building them from Debian's "
               "sources, once for this build folder (${root})")
debian_source_tools(dpkg-deb tar xz make)
file(REMOVE_RECURSE ${root}/build ${root}/include ${root}/libgcc ${lib} ${stamp})
file(MAKE_DIRECTORY ${root}/build ${root}/libgcc ${lib})

debian_source_package(musl ${root} musl_description)
debian_source_unpack(${musl_description} ${root} ${root}/source musl_source)
if(NOT EXISTS ${musl_source}/configure)
    message(FATAL_ERROR "musl from source: no configure in ${musl_source}")
endif()

# libgcc's sources, where its routines are built here, are those of the compiler's own version,
# from the binary package gcc-N-source, fetched once beside the source packages (and under their
# lock); of it only the tarball's soft-fp/, the MIPS machine description, libgcc2.c and the
# headers they include are kept.
string(REGEX MATCH "^[0-9]+" gcc_major ${CMAKE_CXX_COMPILER_VERSION})
set(downloads ${QUILLGATE_DEBIAN_DOWNLOADS})
set(gcc ${downloads}/gcc-${gcc_major})
file(LOCK ${downloads} DIRECTORY GUARD FILE TIMEOUT 1800 RESULT_VARIABLE locked)
if(NOT locked EQUAL 0)
    message(FATAL_ERROR "musl from source: ${downloads} stays locked by another build: ${locked}")
endif()
if(libgcc_cpu AND NOT EXISTS ${gcc}/done)
    file(REMOVE_RECURSE ${gcc})
    file(MAKE_DIRECTORY ${gcc} ${downloads}/apt/cache/archives/partial)
    debian_source_step(${root} apt-download ${gcc} ${tool_apt-get} ${debian_source_apt} download
                       gcc-${gcc_major}-source)
    file(GLOB gcc_package ${gcc}/gcc-${gcc_major}-source_*.deb)
    execute_process(
        COMMAND ${tool_dpkg-deb} --fsys-tarfile ${gcc_package}
        COMMAND ${tool_tar} -xO --wildcards "./usr/src/gcc-${gcc_major}/gcc-*.tar.*"
        COMMAND ${tool_tar} -xJ --strip-components=1 --wildcards --no-wildcards-match-slash
                "gcc-*/libgcc/soft-fp/*" "gcc-*/libgcc/config/${libgcc_cpu}/sfp-machine.h"
                "gcc-*/libgcc/libgcc2.[ch]" "gcc-*/gcc/tsystem.h" "gcc-*/include/ansidecl.h"
                "gcc-*/include/filenames.h" "gcc-*/include/hashtab.h" "gcc-*/include/longlong.h"
        WORKING_DIRECTORY ${gcc} RESULTS_VARIABLE results ERROR_VARIABLE errors)
    file(REMOVE ${gcc_package})
    if(NOT results MATCHES "^0;0;0$" OR NOT EXISTS ${gcc}/libgcc/libgcc2.c)
        message(FATAL_ERROR "musl from source: unpacking gcc-${gcc_major}-source failed "
                            "(${results}): ${errors}")
    endif()
    file(TOUCH ${gcc}/done)
endif()
file(LOCK ${downloads} DIRECTORY RELEASE)
string(TIMESTAMP fetched "%s")

if(libgcc_cpu)
    # libgcc's routines, as libgcc's own build compiles them (-fbuilding-libgcc, inhibit_libc),
    # with stand-ins for the four headers that gcc's build would write: the word size is all they
    # say.
    set(soft_fp "")
    foreach(mode sf df)
        foreach(name add sub mul div)
            list(APPEND soft_fp ${name}${mode}3)
        endforeach()
        foreach(name neg eq ge le unord)
            list(APPEND soft_fp ${name}${mode}2)
        endforeach()
        foreach(int si di)
            list(APPEND soft_fp fix${mode}${int} fixuns${mode}${int} float${int}${mode}
                 floatun${int}${mode})
        endforeach()
    endforeach()
    list(APPEND soft_fp extendsfdf2 truncdfsf2)
    set(integer muldi3 negdi2 lshrdi3 ashldi3 ashrdi3 cmpdi2 ucmpdi2 divdi3 moddi3 divmoddi4
        udivdi3 umoddi3 udivmoddi4 ffssi2 ffsdi2 clz clzsi2 clzdi2 ctzsi2 ctzdi2 popcount_tab
        popcountsi2 popcountdi2 paritysi2 paritydi2 bswapsi2 bswapdi2 clrsbsi2 clrsbdi2)
    set(stand_ins ${root}/libgcc/stand-ins)
    file(WRITE ${stand_ins}/tm.h "#define UNITS_PER_WORD 4\n#define MIN_UNITS_PER_WORD 4\n")
    foreach(header tconfig.h coretypes.h libgcc_tm.h)
        file(WRITE ${stand_ins}/${header}
             "/* libgcc built alone: nothing of gcc's configuration. */\n")
    endforeach()
    set(sources "")
    set(objects "")
    foreach(name IN LISTS soft_fp)
        list(APPEND sources ${gcc}/libgcc/soft-fp/${name}.c)
        list(APPEND objects ${name}.o)
    endforeach()
    foreach(name IN LISTS integer)
        file(WRITE ${root}/libgcc/_${name}.c "#define L_${name}\n#include \"libgcc2.c\"\n")
        list(APPEND sources _${name}.c)
        list(APPEND objects _${name}.o)
    endforeach()
    execute_process(COMMAND ${compiler_c} -print-file-name=include
                    OUTPUT_VARIABLE compiler_include OUTPUT_STRIP_TRAILING_WHITESPACE)
    debian_source_step(${root} libgcc-compile ${root}/libgcc
                       ${compiler_c} ${build_flags} -Os -ffunction-sections -fdata-sections
                       -fbuilding-libgcc -fno-stack-protector -DIN_GCC -DIN_LIBGCC2
                       -Dinhibit_libc -nostdinc -isystem ${compiler_include} -I${stand_ins}
                       -I${gcc}/libgcc -I${gcc}/libgcc/soft-fp
                       -I${gcc}/libgcc/config/${libgcc_cpu} -I${gcc}/gcc -I${gcc}/include
                       -c ${sources})
    debian_source_step(${root} libgcc-archive ${root}/libgcc
                       ${CMAKE_AR} rcD ${lib}/libgcc.a ${objects})

    # Read back: each routine defined in its object (a global symbol named after it: __adddf3,
    # __udivdi3, __clz_tab)...
    execute_process(COMMAND ${CMAKE_NM} -A --defined-only --extern-only ${objects}
                    WORKING_DIRECTORY ${root}/libgcc OUTPUT_VARIABLE defined
                    RESULT_VARIABLE result)
    foreach(object IN LISTS objects)
        string(REGEX REPLACE "^_?(.*)[.]o$" "__\\1" symbol ${object})
        if(NOT result EQUAL 0 OR
           NOT defined MATCHES "(^|\n)${object}: *[0-9a-f]+ [A-Z] ${symbol}")
            message(FATAL_ERROR "musl from source: ${object} defines no ${symbol} (nm): its "
                                "source compiled to nothing of it")
        endif()
    endforeach()
else()
    # The compiler's own, for the CPU flags (its default, checked above), as it is: its members
    # are read back below like everything built here.
    execute_process(COMMAND ${compiler_c} ${build_flags} -print-libgcc-file-name
                    OUTPUT_VARIABLE compiler_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${compiler_libgcc}" OR NOT EXISTS "${compiler_libgcc}")
        message(FATAL_ERROR "musl from source: ${compiler_c} names no libgcc.a of its own "
                            "('${compiler_libgcc}')")
    endif()
    file(COPY_FILE ${compiler_libgcc} ${lib}/libgcc.a)
endif()
check_baseline(${lib}/libgcc.a)
string(TIMESTAMP routines_built "%s")

# musl: its static library and start files alone (its position-independent start files need
# the abicalls that the flags may turn off), every part optimized for size. make runs outside
# any make that runs CMake, whose job server it must not take.
string(JOIN " " musl_cc ${compiler_c} ${build_flags})
file(RELATIVE_PATH musl_relative ${root}/build ${musl_source})
debian_source_step(${root} musl-configure ${root}/build
                   sh ${musl_relative}/configure CC=${musl_cc} AR=${CMAKE_AR}
                   RANLIB=${CMAKE_RANLIB} --target=${musl_triple} --prefix=${root}
                   --disable-shared --enable-optimize=size)
debian_source_step(${root} musl-make ${root}/build
                   ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MFLAGS
                   make -j2 lib/libc.a lib/crt1.o lib/crti.o lib/crtn.o install-headers)
file(COPY ${root}/build/lib/libc.a ${root}/build/lib/crt1.o ${root}/build/lib/crti.o
     ${root}/build/lib/crtn.o DESTINATION ${lib})

foreach(file ${lib}/libc.a ${lib}/crt1.o ${lib}/crti.o ${lib}/crtn.o)
    check_baseline(${file})
endforeach()
if(NOT libgcc_cpu)
    # What musl calls outside itself (nm: undefined in libc.a, defined in none of its members):
    # the 128-bit long double's arithmetic and conversions, and complex multiplication. Every one
    # must be in the compiler's libgcc.a, so that the daemon's link takes nothing from elsewhere.
    execute_process(COMMAND ${CMAKE_NM} --undefined-only ${lib}/libc.a
                    OUTPUT_VARIABLE undefined RESULT_VARIABLE undefined_result ERROR_QUIET)
    execute_process(COMMAND ${CMAKE_NM} --defined-only --extern-only ${lib}/libc.a
                    OUTPUT_VARIABLE in_libc RESULT_VARIABLE libc_result ERROR_QUIET)
    execute_process(COMMAND ${CMAKE_NM} --defined-only --extern-only ${lib}/libgcc.a
                    OUTPUT_VARIABLE in_libgcc RESULT_VARIABLE libgcc_result ERROR_QUIET)
    string(REGEX MATCHALL " U [^\n]+" needed "${undefined}")
    list(TRANSFORM needed REPLACE "^ U " "")
    list(REMOVE_DUPLICATES needed)
    set(from_libgcc "")
    set(nowhere "")
    foreach(symbol IN LISTS needed)
        if(in_libc MATCHES " [A-Z] ${symbol}\n")
            continue()
        elseif(in_libgcc MATCHES " [A-Z] ${symbol}\n")
            list(APPEND from_libgcc ${symbol})
        else()
            list(APPEND nowhere ${symbol})
        endif()
    endforeach()
    if(NOT undefined_result EQUAL 0 OR NOT libc_result EQUAL 0 OR NOT libgcc_result EQUAL 0 OR
       nowhere OR NOT from_libgcc)
        message(FATAL_ERROR "musl from source: nm finds what libc.a calls outside itself in "
                            "libgcc.a (${from_libgcc}) but not: '${nowhere}'")
    endif()
    list(LENGTH from_libgcc count)
    message(STATUS "musl from source: libc.a calls ${count} routines of libgcc.a, each there")
endif()

file(WRITE ${stamp} "${built_for}")
string(TIMESTAMP finished "%s")
math(EXPR fetching "${fetched} - ${started}")
math(EXPR routines "${routines_built} - ${fetched}")
math(EXPR musl "${finished} - ${routines_built}")
string(JOIN " " cpu_flags ${QUILLGATE_CPU_FLAGS})
message(STATUS "musl and libgcc's routines for ${cpu_flags}, built and checked: "
               "sources fetched in ${fetching} s, routines in ${routines} s, musl in ${musl} s")
