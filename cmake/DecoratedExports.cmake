# 32-bit Windows: the JVM looks JNI entry points up as _Java_...@N, the decorated name of a
# __stdcall function. dllexport would export them without the underscore, so such a DLL exports
# them through a .def file written from its objects' own symbols (write-exports-def.cmake).
#
# tidewire_decorated_exports(name objects def_var) sets def_var to the .def file to add to the
# sources of the shared library `name` built from the object library `objects`, and to nothing on
# every other target.
function(tidewire_decorated_exports name objects def_var)
  set(_def "")
  if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4)
    target_compile_definitions(${objects} PRIVATE JNIEXPORT=)
    # Per configuration, for the generators that build several.
    set(_def ${CMAKE_CURRENT_BINARY_DIR}/${name}-$<CONFIG>.def)
    set(_objects ${CMAKE_CURRENT_BINARY_DIR}/${name}-objects-$<CONFIG>.txt)
    file(GENERATE OUTPUT ${_objects} CONTENT "$<JOIN:$<TARGET_OBJECTS:${objects}>,\n>\n")
    add_custom_command(
      OUTPUT ${_def}
      COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DOBJECTS=${_objects}
              -DOUTPUT=${_def} -P ${CMAKE_SOURCE_DIR}/cmake/write-exports-def.cmake
      DEPENDS $<TARGET_OBJECTS:${objects}> ${CMAKE_SOURCE_DIR}/cmake/write-exports-def.cmake
      COMMENT "Listing the decorated entry points of ${name}")
  endif()
  set(${def_var} ${_def} PARENT_SCOPE)
endfunction()
