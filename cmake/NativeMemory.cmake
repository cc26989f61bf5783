# The companion library of NativeMemory (memory/), apart so that tidewire exports nothing else.
# It shares the bridge's text rules and raiser, and is built for every target tidewire is, with
# its exports made the same way.
set(TIDEWIRE_MEMORY_SOURCES ${CMAKE_SOURCE_DIR}/memory/native_memory.cpp ${CMAKE_SOURCE_DIR}/bridge/text.cpp
    ${CMAKE_SOURCE_DIR}/bridge/raise.cpp ${CMAKE_SOURCE_DIR}/bridge/diag.cpp)
set(TIDEWIRE_MEMORY_EXPORT_MAP ${CMAKE_SOURCE_DIR}/memory/exports.map)
function(tidewire_add_memory_library name output_dir)
  set(objects ${name}_objects)
  add_library(${objects} OBJECT ${TIDEWIRE_MEMORY_SOURCES})
  add_dependencies(${objects} tidewire_java)
  set_target_properties(${objects} PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden
                        VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${objects} PRIVATE ${CMAKE_SOURCE_DIR} ${JAVA_GENERATED} ${TIDEWIRE_JNI_INCLUDE_DIRS})
  target_compile_options(${objects} PRIVATE ${TIDEWIRE_WARNINGS} ${ARGN})
  if(WIN32)
    target_compile_definitions(${objects} PRIVATE __USE_MINGW_ANSI_STDIO=1 WIN32_LEAN_AND_MEAN)
  endif()
  tidewire_decorated_exports(${name} ${objects} _def)

  add_library(${name} SHARED $<TARGET_OBJECTS:${objects}> ${_def})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME tidewire_memory LIBRARY_OUTPUT_DIRECTORY ${output_dir}
                        RUNTIME_OUTPUT_DIRECTORY ${output_dir})
  target_link_libraries(${name} PRIVATE ${TIDEWIRE_PGPORT})
  if(WIN32)
    set_target_properties(${name} PROPERTIES PREFIX "")
    target_link_libraries(${name} PRIVATE ws2_32)
    # The compiler's runtime goes into the DLL, as into tidewire.dll.
    target_link_options(${name} PRIVATE -static -Wl,--exclude-libs,ALL ${ARGN})
  else()
    set_target_properties(${name} PROPERTIES LINK_DEPENDS ${TIDEWIRE_MEMORY_EXPORT_MAP})
    target_link_options(${name} PRIVATE -Wl,--version-script=${TIDEWIRE_MEMORY_EXPORT_MAP}
                        -Wl,--exclude-libs,ALL -Wl,-z,defs ${ARGN})
    tidewire_link_compiler_runtime(${name} ${ARGN})
  endif()
endfunction()
tidewire_add_memory_library(tidewire_memory ${CMAKE_BINARY_DIR})
if(TIDEWIRE_SANITIZED_COPY)
  tidewire_add_memory_library(tidewire_memory_sanitized ${CMAKE_BINARY_DIR}/sanitized
                              -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
endif()
