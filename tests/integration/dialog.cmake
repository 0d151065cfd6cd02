# Whole dialogs: the real parlen process against the board emulator, the local backend, the
# virtual sound card and the stand-in robot SDK.
if(TARGET simulation_harness AND TARGET parlen)
  parlen_add_test(NAME test_dialog_end_to_end SOURCES integration/test_dialog_end_to_end.cpp
    LIBS simulation_harness SOUND TIMEOUT 600
    ENVIRONMENT "PARLEN_EXECUTABLE=$<TARGET_FILE:parlen>")
  if(TARGET test_dialog_end_to_end)
    add_dependencies(test_dialog_end_to_end parlen)
  endif()
endif()
