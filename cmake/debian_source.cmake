# What is built here from Debian's source packages shares: the fetch, the steps of a build, and
# the reading back of what was built. Included by cmake/musl_from_source.cmake (musl and libgcc's
# routines for the daemon) and cmake/busybox_from_source.cmake (BusyBox for the big-endian MIPS
# guest); each builds once per build folder, with the target's CPU flags (QUILLGATE_CPU_FLAGS),
# and checks every object it made with check_baseline before it is used.
#
# What is built from is fetched once for every build folder of the tree, into
# QUILLGATE_DEBIAN_DOWNLOADS, and kept there, a folder per source package, from the archive that
# this machine's apt takes its own Debian release from (cmake/debian_archive.cmake). apt checks
# what it fetches against Debian's signed indexes; apt runs with a deb-src entry, lists and a
# cache of its own there, and the rest of the machine's configuration (its proxy among it), so
# the machine's apt configuration stays as it is. As root apt would hand the
# downloads to its _apt user, who may not write there. A second build elsewhere (the
# reproducibility test) is given the same downloads, and needs no network.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/debian_archive.cmake)

set(QUILLGATE_DEBIAN_DOWNLOADS "${PROJECT_SOURCE_DIR}/build/debian-sources" CACHE PATH
    "Where the Debian packages that musl, libgcc and BusyBox are built from are kept once fetched")

# Each program that building from Debian's sources takes (tool_NAME), or a stop that says what
# to install.
function(debian_source_tools)
    foreach(tool ${ARGN})
        find_program(tool_${tool} ${tool})
        if(NOT tool_${tool})
            message(FATAL_ERROR "${tool} is missing: building from Debian's sources takes apt, "
                                "dpkg-dev, tar, xz-utils, bzip2 and make")
        endif()
    endforeach()
endfunction()

# Runs one step of a build in DIRECTORY, its output into LOGS/WHAT.log and nothing on its input
# (a question is a failure); stops the configuration with the log's end when the step fails.
function(debian_source_step logs what directory)
    execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${directory} INPUT_FILE /dev/null
                    OUTPUT_FILE ${logs}/${what}.log ERROR_FILE ${logs}/${what}.log
                    RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        file(STRINGS ${logs}/${what}.log lines)
        list(LENGTH lines count)
        math(EXPR first "${count} - 20")
        if(first LESS 0)
            set(first 0)
        endif()
        list(SUBLIST lines ${first} 20 tail)
        list(JOIN tail "\n" tail)
        message(FATAL_ERROR "building from Debian's sources: ${what} failed (${result}); the end "
                            "of ${logs}/${what}.log:\n${tail}")
    endif()
endfunction()

# The options of apt that keep its downloads in QUILLGATE_DEBIAN_DOWNLOADS (apt-get download of a
# binary package, through the machine's lists).
set(debian_source_apt -q -o APT::Sandbox::User=root
    -o Dir::Cache=${QUILLGATE_DEBIAN_DOWNLOADS}/apt/cache)

# The .dsc of Debian's source package PACKAGE in DESCRIPTION: fetched into
# QUILLGATE_DEBIAN_DOWNLOADS/PACKAGE the first time (apt-get source --download-only, after
# fetching the index of source packages afresh: the archive drops the versions that a point
# release replaces), under the lock of the downloads that a build in another folder may share.
# The fetch's logs go to LOGS.
function(debian_source_package package logs description)
    debian_source_tools(apt-get)
    set(downloads ${QUILLGATE_DEBIAN_DOWNLOADS})
    set(folder ${downloads}/${package})
    file(MAKE_DIRECTORY ${downloads})
    file(LOCK ${downloads} DIRECTORY GUARD FUNCTION TIMEOUT 1800 RESULT_VARIABLE locked)
    if(NOT locked EQUAL 0)
        message(FATAL_ERROR "${downloads} stays locked by another build: ${locked}")
    endif()
    if(NOT EXISTS ${folder}/done)
        file(REMOVE_RECURSE ${folder} ${downloads}/apt/lists)
        file(MAKE_DIRECTORY ${folder} ${downloads}/apt/lists/partial
             ${downloads}/apt/sources.list.d ${downloads}/apt/cache/archives/partial)
        execute_process(COMMAND sh -c ". /etc/os-release && echo $VERSION_CODENAME"
                        OUTPUT_VARIABLE suite OUTPUT_STRIP_TRAILING_WHITESPACE)
        debian_archive(${suite} archive)
        file(WRITE ${downloads}/apt/sources.list
             "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] "
             "${archive} ${suite} main\n")
        set(apt_sources ${tool_apt-get} ${debian_source_apt}
            -o Dir::Etc::SourceList=${downloads}/apt/sources.list
            -o Dir::Etc::SourceParts=${downloads}/apt/sources.list.d
            -o Dir::State::Lists=${downloads}/apt/lists)
        # apt-get update says only a warning when the index cannot be had (no network).
        debian_source_step(${logs} apt-update ${logs} ${apt_sources} update)
        file(GLOB source_index ${downloads}/apt/lists/*_Sources*)
        if(NOT source_index)
            file(READ ${logs}/apt-update.log update_log)
            message(FATAL_ERROR "apt could not fetch Debian's index of source packages from "
                                "${archive}:\n${update_log}")
        endif()
        debian_source_step(${logs} apt-source ${folder} ${apt_sources} source --download-only
                           ${package})
        file(TOUCH ${folder}/done)
    endif()
    file(GLOB found ${folder}/${package}_*.dsc)
    list(LENGTH found count)
    if(NOT count EQUAL 1)
        message(FATAL_ERROR "no single ${package}_VERSION.dsc in ${folder}")
    endif()
    set(${description} ${found} PARENT_SCOPE)
endfunction()

# The source tree of the package DESCRIPTION (a .dsc), unpacked afresh into FOLDER with Debian's
# patches applied, in TREE.
function(debian_source_unpack description logs folder tree)
    debian_source_tools(dpkg-source tar xz bzip2)
    file(REMOVE_RECURSE ${folder})
    file(MAKE_DIRECTORY ${folder})
    debian_source_step(${logs} dpkg-source ${folder} ${tool_dpkg-source} -x ${description})
    file(GLOB found LIST_DIRECTORIES true ${folder}/*)
    list(FILTER found EXCLUDE REGEX "[.](dsc|tar[.][a-z0-9]+)$")
    list(LENGTH found count)
    if(NOT count EQUAL 1 OR NOT IS_DIRECTORY "${found}")
        message(FATAL_ERROR "dpkg-source -x ${description} made no single tree in ${folder}")
    endif()
    set(${tree} ${found} PARENT_SCOPE)
endfunction()

# Every object of FILE (an archive's members) built for the target's baseline, as readelf reads
# it; an object that does not say counts against it. MIPS: soft float and the -march of
# QUILLGATE_CPU_FLAGS, in the MIPS ABI flags (readelf -A). RISC-V: the double-float ABI in the
# ELF header's flags (readelf -h), and in the attributes (readelf -A, Tag_RISCV_arch) no
# extension but RV64GC's.
function(check_baseline file)
    if(file MATCHES "[.]a$")
        execute_process(COMMAND ${CMAKE_AR} t ${file} OUTPUT_VARIABLE members)
        string(REGEX MATCHALL "[^\n]+" members "${members}")
        list(LENGTH members count)
    else()
        set(count 1)
    endif()
    execute_process(COMMAND ${CMAKE_READELF} -A ${file} OUTPUT_VARIABLE attributes)
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^mips(el)?$")
        string(REGEX MATCH "-march=([^;]*)" march "${QUILLGATE_CPU_FLAGS}")
        set(march ${CMAKE_MATCH_1})
        string(REGEX MATCHALL "\n *FP ABI: *Soft float\n" soft "${attributes}")
        string(TOLOWER "${attributes}" attributes)
        string(REGEX MATCHALL "\n *isa: *${march}\n" isa "${attributes}")
        list(LENGTH soft soft_count)
        list(LENGTH isa isa_count)
        if(NOT march OR count EQUAL 0 OR NOT soft_count EQUAL count OR
           NOT isa_count EQUAL count)
            message(FATAL_ERROR "of the ${count} objects of ${file}, readelf -A says soft float "
                                "of ${soft_count} and ISA '${march}' of ${isa_count}")
        endif()
        return()
    endif()
    # RV64GC's extensions as readelf -A lists them (Tag_RISCV_arch): G is IMAFD with the CSR and
    # fence.i instructions, and M implies the multiply-only Zmmul.
    set(riscv_extensions i m a f d c zicsr zifencei zmmul)
    execute_process(COMMAND ${CMAKE_READELF} -h ${file} OUTPUT_VARIABLE headers)
    string(REGEX MATCHALL "\n *Flags: *[^\n]*, double-float ABI\n" double "${headers}")
    string(REGEX MATCHALL "Tag_RISCV_arch: \"([^\"]*)\"" arches "${attributes}")
    list(LENGTH double double_count)
    list(LENGTH arches arch_count)
    set(beyond "")
    list(REMOVE_DUPLICATES arches)
    foreach(arch IN LISTS arches)
        # "rv64i2p1_m2p0_..._zicsr2p0": each extension and its version, after the base's rv64.
        string(REGEX REPLACE "^Tag_RISCV_arch: \"rv64|\"$" "" names "${arch}")
        string(REGEX REPLACE "[0-9]+p[0-9]+(_|$)" ";" names "${names}")
        foreach(name IN LISTS names)
            if(name AND NOT name IN_LIST riscv_extensions)
                list(APPEND beyond ${name})
            endif()
        endforeach()
    endforeach()
    if(count EQUAL 0 OR NOT double_count EQUAL count OR NOT arch_count EQUAL count OR beyond)
        message(FATAL_ERROR "of the ${count} objects of ${file}, readelf says the double-float "
                            "ABI of ${double_count}, an instruction set of ${arch_count}, and "
                            "extensions beyond RV64GC: '${beyond}'")
    endif()
endfunction()
