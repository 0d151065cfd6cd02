# Tests, stand-ins and harnesses are built for a quick build and for stepping through (-Og keeps
# full debug information and costs a third of -O2's compile time); the shipped code keeps the
# build type's optimisation. Include this from the directory whose targets it should cover.
if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
  add_compile_options(-Og)
endif()
