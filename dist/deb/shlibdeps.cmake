# Run by cpack once the package's files are staged (CPACK_PRE_BUILD_SCRIPTS): asks
# dpkg-shlibdeps for the Depends field only when a staged program is dynamically linked.
#
# A statically linked daemon (the default build) needs no shared library, so there is nothing
# to find; and CPackDeb, asked for shlibdeps, would first run the file utility over every staged
# file, and stop where the utility is missing. What decides is the ELF program header PT_INTERP,
# read here without any tool: a program with no interpreter to load it links nothing at run
# time. Both ELF classes and both byte orders are read, for every target the daemon is built for.

# Sets OUT to the unsigned integer of SIZE bytes at OFFSET of the file PATH, in its byte order
# (BIG_ENDIAN true or false).
function(read_elf_integer path offset size big_endian out)
    file(READ "${path}" hex OFFSET ${offset} LIMIT ${size} HEX)
    if(NOT big_endian)
        string(REGEX MATCHALL ".." bytes "${hex}")
        list(REVERSE bytes)
        list(JOIN bytes "" hex)
    endif()
    math(EXPR value "0x${hex}")
    set(${out} ${value} PARENT_SCOPE)
endfunction()

# Sets OUT to true when PATH is an ELF file with a PT_INTERP program header.
function(elf_wants_interpreter path out)
    set(${out} FALSE PARENT_SCOPE)
    file(READ "${path}" ident LIMIT 6 HEX)
    if(NOT ident MATCHES "^7f454c46(0[12])(0[12])$")
        return()
    endif()
    set(class ${CMAKE_MATCH_1})
    if(CMAKE_MATCH_2 STREQUAL "02")
        set(big_endian TRUE)
    else()
        set(big_endian FALSE)
    endif()
    # e_phoff, e_phentsize and e_phnum, where ELF32 (class 01) and ELF64 (class 02) keep them.
    if(class STREQUAL "01")
        read_elf_integer("${path}" 28 4 ${big_endian} table)
        read_elf_integer("${path}" 42 2 ${big_endian} entry_size)
        read_elf_integer("${path}" 44 2 ${big_endian} count)
    else()
        read_elf_integer("${path}" 32 8 ${big_endian} table)
        read_elf_integer("${path}" 54 2 ${big_endian} entry_size)
        read_elf_integer("${path}" 56 2 ${big_endian} count)
    endif()
    if(count EQUAL 0)
        return()
    endif()
    math(EXPR last "${count} - 1")
    foreach(index RANGE ${last})
        math(EXPR at "${table} + ${index} * ${entry_size}")
        read_elf_integer("${path}" ${at} 4 ${big_endian} type)
        if(type EQUAL 3) # PT_INTERP
            set(${out} TRUE PARENT_SCOPE)
            return()
        endif()
    endforeach()
endfunction()

set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(path IN LISTS staged)
    if(NOT IS_SYMLINK "${path}")
        elf_wants_interpreter("${path}" dynamic)
        if(dynamic)
            set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
        endif()
    endif()
endforeach()
if(CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
    message(STATUS "a staged program is dynamically linked: Depends from dpkg-shlibdeps")
else()
    message(STATUS "no staged program is dynamically linked: no Depends")
endif()
