# Stopping the service stops the robot: the real parlen process in the whole simulation, signalled
# while the stand-in robot walks or navigates. Only with the stand-in: a real SDK would move a robot.
if(TARGET simulation_harness AND TARGET parlen AND NOT PARLEN_ROBOT_SDK_DIR)
  parlen_add_test(NAME test_robot_stop SOURCES integration/test_robot_stop.cpp
    LIBS simulation_harness SOUND RUNS_PARLEN TIMEOUT 240)
endif()
