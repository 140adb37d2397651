# Run by cpack once the Debian package's files are staged (CPACK_PRE_BUILD_SCRIPTS): adds what
# only the package holds, and not the tarballs made from the same install, lintian's overrides.
# Written into the staging folder itself (file(INSTALL) would put DESTDIR before it).
if(CPACK_GENERATOR STREQUAL "DEB")
    set(overrides "${CPACK_TEMPORARY_DIRECTORY}/usr/share/lintian/overrides/quillgate")
    file(READ "${CMAKE_CURRENT_LIST_DIR}/lintian-overrides" text)
    file(WRITE "${overrides}" "${text}")
    file(CHMOD "${overrides}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
