# Run by cpack once the Debian package is made (CPACK_POST_BUILD_SCRIPTS). cpack's Installed-Size
# adds up the sizes that the file system gives the staged folders too (4 KiB each on ext4, a few
# bytes on tmpfs), so the same sources would give other bytes on another file system. The
# package is made again by dpkg-deb from its own contents, with the size counted as
# dpkg-gencontrol counts it: each file's size in KiB rounded up, and 1 KiB for anything else.
# dpkg-deb orders the files by name, owns them by root, and dates them no later than
# SOURCE_DATE_EPOCH when it is set.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    set(tree "${package}.tree")
    file(REMOVE_RECURSE "${tree}")
    execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${tree}"
                    COMMAND_ERROR_IS_FATAL ANY)
    file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${tree}" "${tree}/*")
    set(kibibytes 0)
    foreach(entry IN LISTS entries)
        if(entry MATCHES "^DEBIAN(/|$)")
            continue()
        endif()
        if(IS_SYMLINK "${tree}/${entry}" OR IS_DIRECTORY "${tree}/${entry}")
            math(EXPR kibibytes "${kibibytes} + 1")
        else()
            file(SIZE "${tree}/${entry}" bytes)
            math(EXPR kibibytes "${kibibytes} + (${bytes} + 1023) / 1024")
        endif()
    endforeach()
    file(READ "${tree}/DEBIAN/control" control)
    string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kibibytes}\n"
           control "${control}")
    file(WRITE "${tree}/DEBIAN/control" "${control}")
    execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build "${tree}" "${package}"
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE "${tree}")
endforeach()
