# What `cmake --install` puts where, and the Debian package that CPack makes
# of it (`cpack -G DEB` in the build folder).
include(GNUInstallDirs)

install(TARGETS dovrelfile dovrelserve RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The man pages and the package's changelog are installed compressed, as
# Debian's policy has them: gzip -9n, without a name or a time stamp, so that
# the same page makes the same bytes.
set(DOVREL_COMPRESSED "")
function(dovrel_gzip source output)
  add_custom_command(OUTPUT ${output}
                     COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh ${source} ${output}
                     DEPENDS ${source} VERBATIM)
  set(DOVREL_COMPRESSED ${DOVREL_COMPRESSED} ${output} PARENT_SCOPE)
endfunction()
dovrel_gzip(${PROJECT_SOURCE_DIR}/docs/dovrelfile.1 ${CMAKE_BINARY_DIR}/doc/dovrelfile.1.gz)
dovrel_gzip(${PROJECT_SOURCE_DIR}/docs/dovrelserve.1 ${CMAKE_BINARY_DIR}/doc/dovrelserve.1.gz)
# A native package's changelog: one entry for the version built, dated by
# SOURCE_DATE_EPOCH when it is set.
string(TIMESTAMP DOVREL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/changelog.in ${CMAKE_BINARY_DIR}/doc/changelog @ONLY)
dovrel_gzip(${CMAKE_BINARY_DIR}/doc/changelog ${CMAKE_BINARY_DIR}/doc/changelog.gz)
add_custom_target(compressed_docs ALL DEPENDS ${DOVREL_COMPRESSED})

install(FILES ${CMAKE_BINARY_DIR}/doc/dovrelfile.1.gz ${CMAKE_BINARY_DIR}/doc/dovrelserve.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/docs/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dovrelfile)
set(CPACK_PACKAGE_VENDOR "The dovrelfile project")
# The package's Maintainer field; the licence is MIT (docs/copyright).
set(CPACK_PACKAGE_CONTACT "The dovrelfile project <dev@dovrel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "exchange files with a remote file server over a serial line")
# Lines of the extended description stay under 80 characters.
set(CPACK_PACKAGE_DESCRIPTION "dovrelfile downloads, uploads, synchronises and backs up the files of a
remote machine over a serial line. dovrelserve emulates the remote file
server on a pseudo-terminal.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY dovrelfile)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The library dependencies (libc, libstdc++, libgcc) come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
