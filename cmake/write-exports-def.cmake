# Writes the .def file of the 32-bit Windows library: every entry point that the objects listed in
# OBJECTS define, exported under its decorated name _Java_..._name@N.
#   cmake -DNM=... -DOBJECTS=list-file -DOUTPUT=file.def -P write-exports-def.cmake
file(STRINGS ${OBJECTS} objects)
execute_process(COMMAND ${NM} -g --defined-only ${objects} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on the library's objects")
endif()
string(REGEX MATCHALL " T _Java_[A-Za-z0-9_]+@[0-9]+" entries "${symbols}")
set(lines "EXPORTS\n")
foreach(entry IN LISTS entries)
  string(SUBSTRING "${entry}" 3 -1 decorated)
  string(SUBSTRING "${decorated}" 1 -1 symbol)
  string(APPEND lines "${decorated} = ${symbol}\n")
endforeach()
file(WRITE ${OUTPUT}.new "${lines}")
configure_file(${OUTPUT}.new ${OUTPUT} COPYONLY)
