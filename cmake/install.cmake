# What `cmake --install` puts where, and the Debian package that CPack makes
# of it (`cpack -G DEB` in the build folder).
include(GNUInstallDirs)

install(TARGETS dovrelfile dovrelserve RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/dovrelfile.1 ${PROJECT_SOURCE_DIR}/docs/dovrelserve.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dovrelfile)
set(CPACK_PACKAGE_VENDOR dovrel)
set(CPACK_PACKAGE_CONTACT "dovrel <dev@dovrel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "exchange files with a remote file server over a serial line")
set(CPACK_PACKAGE_DESCRIPTION "dovrelfile downloads, uploads, synchronises and backs up the files of a \
remote machine over a serial line. dovrelserve emulates the remote file server on a pseudo-terminal.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY dovrelfile)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The library dependencies (libc, libstdc++, libgcc) come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
