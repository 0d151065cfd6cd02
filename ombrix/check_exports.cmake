# cmake -DLIBRARY=path/libombrix.so -P check_exports.cmake
# Fails unless the soname is libombrix.so and the defined dynamic symbols are exactly the three
# entry points.
execute_process(COMMAND readelf -d ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
if(NOT dynamic MATCHES "Library soname: \\[libombrix\\.so\\]")
  message(FATAL_ERROR "soname is not libombrix.so:\n${dynamic}")
endif()

execute_process(COMMAND nm -D -C --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX REPLACE "[0-9a-f]+ [A-Za-z] " "" symbols "${symbols}")
string(STRIP "${symbols}" symbols)
string(REPLACE "\n" ";" symbols "${symbols}")
list(SORT symbols)
set(expected
  "ombrix::init_ombrix(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >&, std::function<void (double, int)>)"
  "ombrix::send_ombrix_str(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&)"
  "ombrix::stop_ombrix()")
if(NOT symbols STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ:\n${symbols}\nexpected:\n${expected}")
endif()
message(STATUS "libombrix exports exactly the three entry points")
