# The version and stripping of the shipped libraries; cmake --install: the two libraries,
# tidewire.jar and a package configuration for find_package(tidewire), in the GNU install
# directories; and cpack -G DEB, a Debian package of the same files.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# One version for everything: the SONAMEs, the jar's manifest and the package. A JNI library
# matches exactly one version of its Java classes, so the SONAME names the whole version.
# Release builds of the shipped libraries keep only what loading them needs.
foreach(shipped tidewire tidewire_memory)
  set_target_properties(${shipped} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION})
  target_link_options(${shipped} PRIVATE $<$<CONFIG:Release,MinSizeRel>:-Wl,--strip-all>)
endforeach()

set(TIDEWIRE_INSTALL_JAVADIR ${CMAKE_INSTALL_DATADIR}/java CACHE STRING "Where tidewire.jar is installed")
set(TIDEWIRE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tidewire)

# The real files carry the version; the plain names (libtidewire.so) are what System.loadLibrary
# and the loader's java.library.path search look for, so they are installed too.
install(TARGETS tidewire tidewire_memory
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Runtime COMPONENT Runtime
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
install(FILES ${TIDEWIRE_JAR} DESTINATION ${TIDEWIRE_INSTALL_JAVADIR} COMPONENT Runtime)

# The installed files' names and directory, as the rules above give them.
if(WIN32)
  set(TIDEWIRE_LIBRARY_FILE tidewire.dll)
  set(TIDEWIRE_MEMORY_LIBRARY_FILE tidewire_memory.dll)
  set(TIDEWIRE_INSTALL_LIBRARYDIR ${CMAKE_INSTALL_BINDIR})
else()
  set(TIDEWIRE_LIBRARY_FILE
      ${CMAKE_SHARED_LIBRARY_PREFIX}tidewire${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION})
  set(TIDEWIRE_MEMORY_LIBRARY_FILE
      ${CMAKE_SHARED_LIBRARY_PREFIX}tidewire_memory${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION})
  set(TIDEWIRE_INSTALL_LIBRARYDIR ${CMAKE_INSTALL_LIBDIR})
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tidewire-config.cmake.in
                              ${CMAKE_BINARY_DIR}/tidewire-config.cmake
                              INSTALL_DESTINATION ${TIDEWIRE_INSTALL_CMAKEDIR}
                              PATH_VARS TIDEWIRE_INSTALL_LIBRARYDIR TIDEWIRE_INSTALL_JAVADIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/tidewire-config-version.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/tidewire-config.cmake ${CMAKE_BINARY_DIR}/tidewire-config-version.cmake
        DESTINATION ${TIDEWIRE_INSTALL_CMAKEDIR} COMPONENT Runtime)

# --- Debian package ---------------------------------------------------------------------------
set(CPACK_PACKAGE_NAME tidewire)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "velk")
set(CPACK_PACKAGE_CONTACT "tidewire developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "JNI library giving Java libpq and logical replication streaming")
set(CPACK_PACKAGE_DESCRIPTION
    "tidewire is loaded by a Java replication server into its JVM. Through the static natives of\n"
    "com.velk.replication.backend.lpq.LTideWire it exposes the client interface of libpq and runs\n"
    "a logical replication stream. The package holds the library, its NativeMemory companion\n"
    "library and tidewire.jar.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION java)
# dpkg-shlibdeps derives the dependencies, with versions, from what the libraries link: libpq5,
# libc6 ...; without it they are named plainly.
# A cross build for 64-bit ARM is packaged for arm64; dpkg-shlibdeps reads the dependencies from
# the installed packages, and no arm64 package is installed here, so they are named plainly there.
find_program(TIDEWIRE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TIDEWIRE_TARGET STREQUAL "linux-aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
if(TIDEWIRE_DPKG_SHLIBDEPS AND NOT TIDEWIRE_TARGET STREQUAL "linux-aarch64")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpq5, libc6, libstdc++6, libgcc-s1")
endif()
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "java17-runtime-headless")
include(CPack)
