# The libraries and headers the library builds against, for the target that TIDEWIRE_TARGET
# names (set by the toolchain files under cmake/; "native" for the host). Defines:
#   tidewire::libpq                 libpq (and libintl where it is a library of its own)
#   TIDEWIRE_PGPORT                 the port library to link, empty where there is none
#   TIDEWIRE_PG_INCLUDE_DIRS        libpq's headers and its internal pqexpbuffer.h
#   TIDEWIRE_JNI_INCLUDE_DIRS       jni.h and the target's jni_md.h
#   TIDEWIRE_WINDOWS_DEPS           (Windows) the folder of scripts/fetch-windows-deps.sh
#   TIDEWIRE_AARCH64_DEPS           (64-bit ARM Linux) the folder of scripts/fetch-linux-aarch64-deps.sh,
#   TIDEWIRE_AARCH64_ROOT           and the arm64 root inside it, where qemu-user finds the libraries

add_library(tidewire::libpq INTERFACE IMPORTED)

if(TIDEWIRE_TARGET MATCHES "^(native|linux-i386|linux-aarch64)$")
  if(NOT DEFINED ENV{JAVA_HOME})
    # Take the JNI headers from the JDK whose javac is in use; Linux's jni_md.h serves 32-bit x86
    # and 64-bit ARM as well.
    get_filename_component(_javac_real ${Java_JAVAC_EXECUTABLE} REALPATH)
    get_filename_component(_jdk_home ${_javac_real} DIRECTORY)
    get_filename_component(_jdk_home ${_jdk_home} DIRECTORY)
    set(ENV{JAVA_HOME} ${_jdk_home})
  endif()
  find_package(JNI)
  if(NOT JAVA_INCLUDE_PATH OR NOT JAVA_INCLUDE_PATH2)
    message(FATAL_ERROR "JNI headers not found; install a JDK (openjdk-17-jdk-headless)")
  endif()
  set(TIDEWIRE_JNI_INCLUDE_DIRS ${JAVA_INCLUDE_PATH} ${JAVA_INCLUDE_PATH2})
endif()

if(TIDEWIRE_TARGET STREQUAL "native")
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
  target_link_libraries(tidewire::libpq INTERFACE PkgConfig::LIBPQ)
  find_program(PG_CONFIG pg_config REQUIRED)
  execute_process(COMMAND ${PG_CONFIG} --pkglibdir OUTPUT_VARIABLE PG_PKGLIBDIR OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${PG_CONFIG} --includedir OUTPUT_VARIABLE PG_INCLUDEDIR OUTPUT_STRIP_TRAILING_WHITESPACE)
  # The port library built for linking into shared libraries (position-independent).
  find_library(PGPORT_SHLIB NAMES libpgport_shlib.a pgport_shlib HINTS ${PG_PKGLIBDIR} REQUIRED)
  find_path(PQEXPBUFFER_INCLUDE_DIR pqexpbuffer.h HINTS ${PG_INCLUDEDIR}/internal ${PG_INCLUDEDIR} REQUIRED)
  set(TIDEWIRE_PGPORT ${PGPORT_SHLIB})
  set(TIDEWIRE_PG_INCLUDE_DIRS ${PQEXPBUFFER_INCLUDE_DIR})

elseif(TIDEWIRE_TARGET STREQUAL "linux-i386")
  # i386 headers and port library, unpacked from their packages; the runtime libpq is libpq5:i386.
  set(_root ${CMAKE_BINARY_DIR}/linux-i386-deps)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-linux-i386-deps.sh ${_root} RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "could not unpack the i386 libpq headers and port library")
  endif()
  set(_include ${_root}/root/usr/include/postgresql)
  find_library(LIBPQ_I386 NAMES libpq.so.5 PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
  target_include_directories(tidewire::libpq INTERFACE ${_include})
  target_link_libraries(tidewire::libpq INTERFACE ${LIBPQ_I386})
  set(TIDEWIRE_PGPORT ${_root}/root/usr/lib/postgresql/15/lib/libpgport_shlib.a)
  set(TIDEWIRE_PG_INCLUDE_DIRS ${_include}/internal)

elseif(TIDEWIRE_TARGET STREQUAL "linux-aarch64")
  # arm64 packages unpacked into one root by the toolchain file: libpq and what it loads, its
  # headers, the port library and the JRE of the tests.
  get_filename_component(TIDEWIRE_AARCH64_ROOT ${TIDEWIRE_AARCH64_DEPS}/root ABSOLUTE)
  set(_include ${TIDEWIRE_AARCH64_ROOT}/usr/include/postgresql)
  set(_libs ${TIDEWIRE_AARCH64_ROOT}/usr/lib/aarch64-linux-gnu)
  find_library(LIBPQ_AARCH64 NAMES libpq.so.5 PATHS ${_libs} NO_DEFAULT_PATH REQUIRED)
  target_include_directories(tidewire::libpq INTERFACE ${_include})
  target_link_libraries(tidewire::libpq INTERFACE ${LIBPQ_AARCH64})
  # Where the linker of a program finds the libraries that libpq loads (the cross compiler knows
  # only its own C and C++ libraries).
  target_link_options(tidewire::libpq INTERFACE -Wl,-rpath-link,${_libs}
                      -Wl,-rpath-link,${TIDEWIRE_AARCH64_ROOT}/lib/aarch64-linux-gnu)
  set(TIDEWIRE_PGPORT ${TIDEWIRE_AARCH64_ROOT}/usr/lib/postgresql/15/lib/libpgport_shlib.a)
  set(TIDEWIRE_PG_INCLUDE_DIRS ${_include}/internal)

elseif(TIDEWIRE_TARGET STREQUAL "windows-x86_64" OR TIDEWIRE_TARGET STREQUAL "windows-i386")
  if(DEFINED ENV{TIDEWIRE_WINDOWS_DEPS})
    set(TIDEWIRE_WINDOWS_DEPS $ENV{TIDEWIRE_WINDOWS_DEPS})
  else()
    set(TIDEWIRE_WINDOWS_DEPS ${CMAKE_BINARY_DIR}/windows-deps)
  endif()
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-windows-deps.sh ${TIDEWIRE_WINDOWS_DEPS}
                  RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "could not fetch the Windows libpq and JDK")
  endif()
  set(TIDEWIRE_JNI_INCLUDE_DIRS ${TIDEWIRE_WINDOWS_DEPS}/jdk/include ${TIDEWIRE_WINDOWS_DEPS}/jdk/include/win32)

  # libpq's own headers serve, with a pg_config_ext.h of Windows' 64-bit integer type:
  # postgres_ext.h includes it in quotes, so the copy beside it is the one taken.
  set(_include ${CMAKE_BINARY_DIR}/windows-libpq/include)
  foreach(_header libpq-fe.h postgres_ext.h internal/pqexpbuffer.h)
    find_file(_path_${_header} ${_header} PATHS /usr/include/postgresql NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    get_filename_component(_name ${_header} NAME)
    configure_file(${_path_${_header}} ${_include}/${_name} COPYONLY)
  endforeach()
  file(WRITE ${_include}/pg_config_ext.h.new "#define PG_INT64_TYPE long long int\n")
  configure_file(${_include}/pg_config_ext.h.new ${_include}/pg_config_ext.h COPYONLY)

  # The DLLs ship no import libraries: make them from their export tables. The 32-bit build links
  # against the same names; it is built and inspected here, never run.
  set(_libs ${CMAKE_BINARY_DIR}/windows-libpq/lib)
  file(MAKE_DIRECTORY ${_libs})
  foreach(_dll libpq libintl-9)
    set(_dll_path ${TIDEWIRE_WINDOWS_DEPS}/libpq/${_dll}.dll)
    # The DLLs are x86-64 ones whatever the target: read them with the x86-64 tools.
    execute_process(COMMAND x86_64-w64-mingw32-objdump -p ${_dll_path} OUTPUT_VARIABLE _table RESULT_VARIABLE _status)
    set(_header "[Ordinal/Name Pointer] Table")
    string(FIND "${_table}" "${_header}" _start)
    if(NOT _status EQUAL 0 OR _start LESS 0)
      message(FATAL_ERROR "no export table read from ${_dll_path}")
    endif()
    string(LENGTH "${_header}" _length)
    math(EXPR _start "${_start} + ${_length}")
    string(SUBSTRING "${_table}" ${_start} -1 _table)
    string(FIND "${_table}" "\n\n" _end)
    string(SUBSTRING "${_table}" 0 ${_end} _table)
    # Lines "\t[  16] PQbackendPID"; brackets would group list elements, so they go first.
    string(REPLACE "[" " " _table "${_table}")
    string(REPLACE "]" " " _table "${_table}")
    string(REGEX MATCHALL "\n[ \t]+[0-9]+ +[A-Za-z_][A-Za-z0-9_]*" _names "${_table}")
    list(TRANSFORM _names REPLACE "^\n[ \t]+[0-9]+ +" "")
    list(JOIN _names "\n" _names)
    file(WRITE ${_libs}/${_dll}.def "LIBRARY ${_dll}.dll\nEXPORTS\n${_names}\n")
    execute_process(COMMAND ${TIDEWIRE_MINGW}-dlltool -d ${_libs}/${_dll}.def -D ${_dll}.dll -l ${_libs}/lib${_dll}.dll.a
                    RESULT_VARIABLE _status)
    if(NOT _status EQUAL 0)
      message(FATAL_ERROR "could not make an import library for ${_dll}.dll")
    endif()
  endforeach()
  target_include_directories(tidewire::libpq INTERFACE ${_include})
  target_link_libraries(tidewire::libpq INTERFACE ${_libs}/liblibpq.dll.a ${_libs}/liblibintl-9.dll.a)
  set(TIDEWIRE_PGPORT "")
  set(TIDEWIRE_PG_INCLUDE_DIRS ${_include})

else()
  message(FATAL_ERROR "unknown TIDEWIRE_TARGET ${TIDEWIRE_TARGET}")
endif()
