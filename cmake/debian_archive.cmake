# Debian's archive, as this machine's apt names it, for what the build and its tests fetch from
# it: scripts/debian-archive reads apt's sources and proxy. QUILLGATE_DEBIAN_ARCHIVE, this cache
# variable or the environment variable of the same name, sets another address in its place.
include_guard(GLOBAL)

set(QUILLGATE_DEBIAN_ARCHIVE "" CACHE STRING
    "Debian's archive to fetch from, in place of the one that apt's sources name (empty: that)")

# Gives each TEST that fetches from the archive the cache variable, when it is set, as the
# environment variable.
function(debian_archive_tests)
    if(QUILLGATE_DEBIAN_ARCHIVE)
        set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT
                     QUILLGATE_DEBIAN_ARCHIVE=${QUILLGATE_DEBIAN_ARCHIVE})
    endif()
endfunction()

# The address in VARIABLE of the archive that serves Debian's release SUITE (bookworm).
function(debian_archive suite variable)
    set(environment "")
    if(QUILLGATE_DEBIAN_ARCHIVE)
        set(environment QUILLGATE_DEBIAN_ARCHIVE=${QUILLGATE_DEBIAN_ARCHIVE})
    endif()
    set(helper ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../scripts/debian-archive)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} sh ${helper} ${suite}
                    OUTPUT_VARIABLE archive ERROR_VARIABLE error RESULT_VARIABLE result
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT result EQUAL 0 OR NOT archive)
        message(FATAL_ERROR "where Debian's ${suite} comes from: ${error}")
    endif()
    set(${variable} ${archive} PARENT_SCOPE)
endfunction()
