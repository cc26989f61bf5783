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
          -C ${JAVA_CLASSES} . -C ${_jar_natives} native ${_extra_args}
  DEPENDS ${JAVA_CLASSES_STAMP} ${TIDEWIRE_MANIFEST} tidewire tidewire_memory
  COMMENT "Packing tidewire.jar (${TIDEWIRE_NATIVE_PLATFORM})"
  VERBATIM)
add_custom_target(tidewire_jar ALL DEPENDS ${TIDEWIRE_JAR})
# Generators other than Ninja run the jar's rule only from its own target, so the targets that
# read the jar depend on that target beside the file.
add_dependencies(tidewire_demo tidewire_jar)

# cmake --build build --target tidewire_javadoc: the API documentation in build/javadoc.
add_custom_target(tidewire_javadoc
  COMMAND ${Java_JAVADOC_EXECUTABLE} -Xdoclint:all -quiet -encoding UTF-8 -d ${CMAKE_BINARY_DIR}/javadoc
          ${TIDEWIRE_JAVA_SOURCES}
  COMMENT "Generating the API documentation in ${CMAKE_BINARY_DIR}/javadoc"
  VERBATIM)
