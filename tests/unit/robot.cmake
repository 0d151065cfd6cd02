parlen_add_test(NAME test_command_parser SOURCES unit/test_command_parser.cpp LIBS parlen_robot)

# The stand-in SDK and the motion controller against it; a build against a real SDK would move a
# real robot, so these exist only with the stand-in.
if(NOT PARLEN_ROBOT_SDK_DIR)
  parlen_add_test(NAME test_robot_sdk SOURCES unit/test_robot_sdk.cpp
                  LIBS varco_nimbrel_sdk robot_sdk_journal THREADED TIMEOUT 60)
  parlen_add_test(NAME test_motion_controller SOURCES unit/test_motion_controller.cpp
                  LIBS parlen_robot robot_sdk_journal THREADED TIMEOUT 180)
endif()
