# tidewire_set_version(target version description): the version a shipped library carries, which
# the Java loader reads from the file before it loads it and compares with its classes' own. On
# Linux it is the SONAME, libtidewire.so.VERSION (the whole version: a JNI library matches exactly
# one version of its classes); on Windows the DLL's version resource.
function(tidewire_set_version target version description)
  set_target_properties(${target} PROPERTIES VERSION ${version} SOVERSION ${version})
  if(WIN32)
    string(REPLACE "." ";" _parts "${version}")
    list(GET _parts 0 TIDEWIRE_RC_MAJOR)
    list(GET _parts 1 TIDEWIRE_RC_MINOR)
    list(GET _parts 2 TIDEWIRE_RC_PATCH)
    set(TIDEWIRE_RC_VERSION ${version})
    set(TIDEWIRE_RC_DESCRIPTION "${description}")
    get_target_property(_name ${target} OUTPUT_NAME)
    set(TIDEWIRE_RC_FILE ${_name}.dll)
    set(_rc ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/version.rc.in ${_rc} @ONLY)
    target_sources(${target} PRIVATE ${_rc})
  endif()
endfunction()
