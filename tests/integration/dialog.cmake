# Whole dialogs: the real parlen process against the board emulator, the local backend, the
# virtual sound card and the stand-in robot SDK.
if(TARGET simulation_harness AND TARGET parlen)
  # Under ThreadSanitizer the whole process is instrumented too: one plain turn and a wake-up
  # that cuts an answer short cross every thread of the service (capture, upload, the network,
  # playback, the controller's executor) while staying short at the sanitizer's pace.
  set(dialog_filter "")
  if(PARLEN_SANITIZE STREQUAL "thread")
    set(dialog_filter ENVIRONMENT "GTEST_FILTER=DialogEndToEnd.OneWholeTurnThenSilenceEndsTheDialog:DialogEndToEnd.WakeupDuringAnAnswerCutsItShortAndListensAgain")
  endif()
  parlen_add_test(NAME test_dialog_end_to_end SOURCES integration/test_dialog_end_to_end.cpp
    LIBS simulation_harness SOUND THREADED RUNS_PARLEN TIMEOUT 600 ${dialog_filter})
endif()
