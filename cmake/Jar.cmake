# tidewire.jar: the Java classes, a manifest with the version, and the native libraries under
# /native/<os>-<arch>/, where the loader looks for them when neither tidewire.library nor
# java.library.path supplies one.
#
# A jar for several platforms: build each platform's tree first, then pass their jar-natives
# directories to this one, for example -DTIDEWIRE_JAR_EXTRA_NATIVES="../build-x86/jar-natives".
set(TIDEWIRE_JAR_EXTRA_NATIVES "" CACHE STRING
    "jar-natives directories of other platforms' build trees, whose libraries the jar carries too")

# The platform directory, as the loader names the running JVM's platform.
if(NOT TIDEWIRE_NATIVE_PLATFORM)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}" _os)
  if(_os STREQUAL "darwin")
    set(_os macos)
  endif()
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _cpu)
  if(_cpu MATCHES "^(x86_64|amd64|x64|i[3-6]86|x86)$")
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      set(_cpu x86)
    else()
      set(_cpu x86_64)
    endif()
  elseif(_cpu STREQUAL "arm64")
    set(_cpu aarch64)
  endif()
  set(TIDEWIRE_NATIVE_PLATFORM "${_os}-${_cpu}")
endif()
set(TIDEWIRE_NATIVE_PLATFORM "${TIDEWIRE_NATIVE_PLATFORM}" CACHE STRING
    "Platform directory of this build's libraries in the jar (linux-x86_64, linux-x86, windows-x86_64 ...)")

# The names System.mapLibraryName gives on the target platform.
set(_jar_natives ${CMAKE_BINARY_DIR}/jar-natives)
set(_platform_dir ${_jar_natives}/native/${TIDEWIRE_NATIVE_PLATFORM})
set(_library_entry ${CMAKE_SHARED_LIBRARY_PREFIX}tidewire${CMAKE_SHARED_LIBRARY_SUFFIX})
set(_memory_entry ${CMAKE_SHARED_LIBRARY_PREFIX}tidewire_memory${CMAKE_SHARED_LIBRARY_SUFFIX})
if(WIN32)
  set(_library_entry tidewire.dll)
  set(_memory_entry tidewire_memory.dll)
endif()

set(TIDEWIRE_MANIFEST ${CMAKE_BINARY_DIR}/jar-manifest.txt)
file(WRITE ${TIDEWIRE_MANIFEST}.in
     "Implementation-Title: tidewire\n"
     "Implementation-Version: @PROJECT_VERSION@\n"
     "Automatic-Module-Name: com.velk.replication.backend.lpq\n")
configure_file(${TIDEWIRE_MANIFEST}.in ${TIDEWIRE_MANIFEST} @ONLY)

# Maven coordinates: a pom inside the jar under META-INF/maven/<groupId>/<artifactId>/ (with its
# pom.properties), as Maven's own packaging puts it, and the same pom beside the jar, for
# mvn install:install-file and repository managers.
set(TIDEWIRE_POM ${CMAKE_BINARY_DIR}/tidewire.pom)
set(_maven_meta ${CMAKE_BINARY_DIR}/maven-meta)
set(_maven_dir ${_maven_meta}/META-INF/maven/com.velk.replication/tidewire)
configure_file(${CMAKE_SOURCE_DIR}/cmake/pom.xml.in ${TIDEWIRE_POM} @ONLY)
configure_file(${TIDEWIRE_POM} ${_maven_dir}/pom.xml COPYONLY)
file(WRITE ${_maven_dir}/pom.properties.in
     "groupId=com.velk.replication\nartifactId=tidewire\nversion=@PROJECT_VERSION@\n")
configure_file(${_maven_dir}/pom.properties.in ${_maven_dir}/pom.properties @ONLY)
file(REMOVE ${_maven_dir}/pom.properties.in)

set(_extra_args "")
set(_extra_depends "")
foreach(_extra IN LISTS TIDEWIRE_JAR_EXTRA_NATIVES)
  get_filename_component(_extra ${_extra} ABSOLUTE BASE_DIR ${CMAKE_BINARY_DIR})
  list(APPEND _extra_args -C ${_extra} native)
endforeach()

add_custom_command(
  OUTPUT ${TIDEWIRE_JAR}
  COMMAND ${CMAKE_COMMAND} -E remove_directory ${_jar_natives}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_platform_dir}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tidewire> ${_platform_dir}/${_library_entry}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tidewire_memory> ${_platform_dir}/${_memory_entry}
  COMMAND ${CMAKE_COMMAND} -E remove -f ${TIDEWIRE_JAR}
  COMMAND ${Java_JAR_EXECUTABLE} --create --file ${TIDEWIRE_JAR} --manifest ${TIDEWIRE_MANIFEST}
          -C ${JAVA_CLASSES} . -C ${_maven_meta} META-INF -C ${_jar_natives} native ${_extra_args}
  DEPENDS ${JAVA_CLASSES_STAMP} ${TIDEWIRE_MANIFEST} ${_maven_dir}/pom.xml ${_maven_dir}/pom.properties
          tidewire tidewire_memory
  COMMENT "Packing tidewire.jar (${TIDEWIRE_NATIVE_PLATFORM})"
  VERBATIM)
add_custom_target(tidewire_jar ALL DEPENDS ${TIDEWIRE_JAR})
# Generators other than Ninja run the jar's rule only from its own target, so the targets that
# read the jar depend on that target beside the file.
add_dependencies(tidewire_demo tidewire_jar)

# The same classes without native libraries, for a system package that installs the libraries
# where java.library.path finds them (the loader looks there only when the jar has none).
set(TIDEWIRE_CLASSES_JAR ${CMAKE_BINARY_DIR}/classes-jar/tidewire-${PROJECT_VERSION}.jar)
add_custom_command(
  OUTPUT ${TIDEWIRE_CLASSES_JAR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/classes-jar
  COMMAND ${CMAKE_COMMAND} -E remove -f ${TIDEWIRE_CLASSES_JAR}
  COMMAND ${Java_JAR_EXECUTABLE} --create --file ${TIDEWIRE_CLASSES_JAR} --manifest ${TIDEWIRE_MANIFEST}
          -C ${JAVA_CLASSES} . -C ${_maven_meta} META-INF
  DEPENDS ${JAVA_CLASSES_STAMP} ${TIDEWIRE_MANIFEST} ${_maven_dir}/pom.xml ${_maven_dir}/pom.properties
  COMMENT "Packing the classes-only jar for system packages"
  VERBATIM)

# Sources and Javadoc jars beside the jar, as IDEs and Maven repositories expect them.
set(TIDEWIRE_SOURCES_JAR ${CMAKE_BINARY_DIR}/tidewire-sources.jar)
set(TIDEWIRE_JAVADOC_JAR ${CMAKE_BINARY_DIR}/tidewire-javadoc.jar)
set(_sources_stage ${CMAKE_BINARY_DIR}/sources-jar)
add_custom_command(
  OUTPUT ${TIDEWIRE_SOURCES_JAR}
  COMMAND ${CMAKE_COMMAND} -E remove_directory ${_sources_stage}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/java/src ${_sources_stage}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_BINARY_DIR}/java-generated ${_sources_stage}
  COMMAND ${CMAKE_COMMAND} -E remove ${_sources_stage}/com/velk/replication/backend/lpq/BuildVersion.java.in
  COMMAND ${CMAKE_COMMAND} -E remove -f ${TIDEWIRE_SOURCES_JAR}
  COMMAND ${Java_JAR_EXECUTABLE} --create --file ${TIDEWIRE_SOURCES_JAR} -C ${_sources_stage} .
  DEPENDS ${TIDEWIRE_JAVA_SOURCES}
  COMMENT "Packing tidewire-sources.jar"
  VERBATIM)
add_custom_command(
  OUTPUT ${TIDEWIRE_JAVADOC_JAR}
  COMMAND ${CMAKE_COMMAND} -E remove_directory ${CMAKE_BINARY_DIR}/javadoc-jar
  COMMAND ${Java_JAVADOC_EXECUTABLE} -Xdoclint:all -quiet -encoding UTF-8 -d ${CMAKE_BINARY_DIR}/javadoc-jar
          ${TIDEWIRE_JAVA_SOURCES}
  COMMAND ${CMAKE_COMMAND} -E remove -f ${TIDEWIRE_JAVADOC_JAR}
  COMMAND ${Java_JAR_EXECUTABLE} --create --file ${TIDEWIRE_JAVADOC_JAR} -C ${CMAKE_BINARY_DIR}/javadoc-jar .
  DEPENDS ${TIDEWIRE_JAVA_SOURCES}
  COMMENT "Packing tidewire-javadoc.jar"
  VERBATIM)
add_custom_target(tidewire_maven_jars ALL DEPENDS ${TIDEWIRE_CLASSES_JAR} ${TIDEWIRE_SOURCES_JAR} ${TIDEWIRE_JAVADOC_JAR})

# cmake --build build --target tidewire_javadoc: the API documentation in build/javadoc.
add_custom_target(tidewire_javadoc
  COMMAND ${Java_JAVADOC_EXECUTABLE} -Xdoclint:all -quiet -encoding UTF-8 -d ${CMAKE_BINARY_DIR}/javadoc
          ${TIDEWIRE_JAVA_SOURCES}
  COMMENT "Generating the API documentation in ${CMAKE_BINARY_DIR}/javadoc"
  VERBATIM)
