# The version and stripping of the shipped libraries; cmake --install: the two libraries,
# tidewire.jar and a package configuration for find_package(tidewire), in the GNU install
# directories; and cpack -G DEB, a Debian package of the same files.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# One version for everything: the libraries' (cmake/Version.cmake), the jar's manifest and the
# package. Release builds of the shipped libraries keep only what loading them needs.
# On Linux every symbol is bound at load time and the relocated data made read-only then
# (-z relro -z now), as Debian's hardening builds do.
foreach(shipped tidewire tidewire_memory)
  target_link_options(${shipped} PRIVATE $<$<CONFIG:Release,MinSizeRel>:-Wl,--strip-all>)
  if(NOT WIN32)
    target_link_options(${shipped} PRIVATE -Wl,-z,relro -Wl,-z,now)
  endif()
endforeach()

set(TIDEWIRE_INSTALL_JAVADIR ${CMAKE_INSTALL_DATADIR}/java CACHE STRING "Where tidewire.jar is installed")
set(TIDEWIRE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tidewire)

# The real files carry the version; the plain names (libtidewire.so) are what System.loadLibrary
# and the loader's java.library.path search look for, so they are installed too.
install(TARGETS tidewire tidewire_memory
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Runtime COMPONENT Runtime
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
install(FILES ${TIDEWIRE_JAR} DESTINATION ${TIDEWIRE_INSTALL_JAVADIR} COMPONENT Runtime)
# Maven coordinates beside the jar: mvn install:install-file -Dfile=tidewire.jar -DpomFile=tidewire.pom
# -Dsources=tidewire-sources.jar -Djavadoc=tidewire-javadoc.jar.
install(FILES ${TIDEWIRE_POM} ${TIDEWIRE_SOURCES_JAR} ${TIDEWIRE_JAVADOC_JAR}
        DESTINATION ${TIDEWIRE_INSTALL_JAVADIR} COMPONENT Runtime)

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
# By the Debian Java policy: the JNI libraries in /usr/lib/jni (on the JVM's default
# java.library.path), the classes as /usr/share/java/tidewire-VERSION.jar with the link
# tidewire.jar, and no libraries inside that jar, so that the loader takes the installed ones;
# the copyright and the compressed changelog in /usr/share/doc/tidewire. These files form the
# component Debian, which only cpack installs (cmake --install leaves it out).
set(TIDEWIRE_DEBIAN_JNIDIR lib/jni)
install(TARGETS tidewire tidewire_memory
        LIBRARY DESTINATION ${TIDEWIRE_DEBIAN_JNIDIR} NAMELINK_COMPONENT Debian COMPONENT Debian EXCLUDE_FROM_ALL)
set(_debian ${CMAKE_BINARY_DIR}/debian)
file(MAKE_DIRECTORY ${_debian})
file(CREATE_LINK tidewire-${PROJECT_VERSION}.jar ${_debian}/tidewire.jar SYMBOLIC)
install(FILES ${TIDEWIRE_CLASSES_JAR} ${_debian}/tidewire.jar DESTINATION share/java COMPONENT Debian EXCLUDE_FROM_ALL)
string(TIMESTAMP TIDEWIRE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${_debian}/changelog @ONLY)
add_custom_command(
  OUTPUT ${_debian}/changelog.gz
  COMMAND gzip -9nc ${_debian}/changelog > ${_debian}/changelog.gz
  DEPENDS ${_debian}/changelog
  COMMENT "Compressing the Debian changelog")
add_custom_target(tidewire_debian_files ALL DEPENDS ${_debian}/changelog.gz ${TIDEWIRE_CLASSES_JAR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${_debian}/changelog.gz
        DESTINATION share/doc/tidewire COMPONENT Debian EXCLUDE_FROM_ALL)
# The package configuration, for the Debian layout.
set(TIDEWIRE_INSTALL_LIBRARYDIR ${TIDEWIRE_DEBIAN_JNIDIR})
set(TIDEWIRE_INSTALL_JAVADIR share/java)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tidewire-config.cmake.in
                              ${_debian}/tidewire-config.cmake
                              INSTALL_DESTINATION ${TIDEWIRE_INSTALL_CMAKEDIR}
                              PATH_VARS TIDEWIRE_INSTALL_LIBRARYDIR TIDEWIRE_INSTALL_JAVADIR)
install(FILES ${_debian}/tidewire-config.cmake ${CMAKE_BINARY_DIR}/tidewire-config-version.cmake
        DESTINATION ${TIDEWIRE_INSTALL_CMAKEDIR} COMPONENT Debian EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME tidewire)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "velk")
set(CPACK_PACKAGE_CONTACT "tidewire developers <tidewire@velk.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "JNI library giving Java libpq and logical replication streaming")
set(CPACK_PACKAGE_DESCRIPTION
    "tidewire is loaded by a Java replication server into its JVM. Through the\n"
    "static natives of com.velk.replication.backend.lpq.LTideWire it exposes the\n"
    "client interface of libpq and runs a logical replication stream. The package\n"
    "holds the JNI library, its NativeMemory companion library and the classes.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Debian)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION java)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
# dpkg-shlibdeps derives the dependencies, with versions, from what the libraries link: libpq5,
# libc6; without it they are named plainly.
# A cross build for 64-bit ARM is packaged for arm64; dpkg-shlibdeps reads the dependencies from
# the installed packages, and no arm64 package is installed here, so they are named plainly there.
find_program(TIDEWIRE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TIDEWIRE_TARGET STREQUAL "linux-aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
if(TIDEWIRE_DPKG_SHLIBDEPS AND NOT TIDEWIRE_TARGET STREQUAL "linux-aarch64")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpq5, libc6")
endif()
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "java17-runtime-headless")
include(CPack)
