# The demo scene, as scripts/demo plays it, on the test fixture's sound card.
if(TARGET parlen-demo AND NOT PARLEN_SANITIZE)
  add_test(NAME test_demo_scene
    COMMAND bash -c "work=$(mktemp -d) && trap 'rm -rf \"$work\"' EXIT && $<TARGET_FILE:parlen-demo> $<TARGET_FILE:parlen> \"$work\"")
  set_tests_properties(test_demo_scene PROPERTIES TIMEOUT 300
    FIXTURES_REQUIRED soundcard RESOURCE_LOCK soundcard ENVIRONMENT "${PARLEN_SOUND_ENVIRONMENT}")
endif()
