# parlen_speech_asset(OUTPUT <file> TEXT "<words>" FORMAT mp3|wav [RATE hz] [CHANNELS n])
#
# Speech synthesised at build time: espeak-ng speaks TEXT in its en-us voice into a WAV file; sox
# converts it to RATE and CHANNELS (16-bit PCM) when either is given or the format is wav; for mp3,
# lame encodes the result. The caller lists OUTPUT in the DEPENDS of a target so that it gets built.
include_guard(GLOBAL)

find_program(PARLEN_ESPEAK_NG espeak-ng)
find_program(PARLEN_LAME lame)
find_program(PARLEN_SOX sox)

function(parlen_speech_asset)
  cmake_parse_arguments(S "" "OUTPUT;TEXT;FORMAT;RATE;CHANNELS" "" ${ARGN})
  if(NOT S_OUTPUT OR NOT S_TEXT OR NOT S_FORMAT)
    message(FATAL_ERROR "parlen_speech_asset: OUTPUT, TEXT and FORMAT are required")
  endif()
  if(NOT S_FORMAT MATCHES "^(mp3|wav)$")
    message(FATAL_ERROR "parlen_speech_asset: FORMAT is mp3 or wav, not ${S_FORMAT}")
  endif()
  if(NOT PARLEN_ESPEAK_NG OR NOT PARLEN_SOX OR (S_FORMAT STREQUAL "mp3" AND NOT PARLEN_LAME))
    message(FATAL_ERROR "parlen_speech_asset: needs espeak-ng, sox and lame (scripts/setup installs them)")
  endif()

  get_filename_component(output "${S_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  get_filename_component(output_dir "${output}" DIRECTORY)
  get_filename_component(output_name "${output}" NAME)
  set(work_dir "${CMAKE_CURRENT_BINARY_DIR}/speech_work")
  set(spoken "${work_dir}/${output_name}.spoken.wav")

  set(sox_options -b 16 -e signed-integer)
  if(S_RATE)
    list(APPEND sox_options -r ${S_RATE})
  endif()
  if(S_CHANNELS)
    list(APPEND sox_options -c ${S_CHANNELS})
  endif()

  set(commands
    COMMAND ${CMAKE_COMMAND} -E make_directory "${work_dir}" "${output_dir}"
    COMMAND ${PARLEN_ESPEAK_NG} -v en-us -w "${spoken}" "${S_TEXT}")
  if(S_FORMAT STREQUAL "wav")
    list(APPEND commands COMMAND ${PARLEN_SOX} "${spoken}" ${sox_options} "${output}")
  elseif(S_RATE OR S_CHANNELS)
    set(converted "${work_dir}/${output_name}.converted.wav")
    list(APPEND commands
      COMMAND ${PARLEN_SOX} "${spoken}" ${sox_options} "${converted}"
      COMMAND ${PARLEN_LAME} --quiet "${converted}" "${output}")
  else()
    list(APPEND commands COMMAND ${PARLEN_LAME} --quiet "${spoken}" "${output}")
  endif()

  add_custom_command(OUTPUT "${output}" ${commands}
    COMMENT "Speaking ${output_name}"
    VERBATIM)
endfunction()

# parlen_speech_assets(<target> DIRECTORY <dir> FORMAT mp3|wav [RATE hz] [CHANNELS n]
#                      SPEECH "<name>|<words>"...)
#
# One file <dir>/<name>.<format> per item of SPEECH, all made by <target>, which is part of ALL.
function(parlen_speech_assets target)
  cmake_parse_arguments(S "" "DIRECTORY;FORMAT;RATE;CHANNELS" "SPEECH" ${ARGN})
  set(options FORMAT ${S_FORMAT})
  if(S_RATE)
    list(APPEND options RATE ${S_RATE})
  endif()
  if(S_CHANNELS)
    list(APPEND options CHANNELS ${S_CHANNELS})
  endif()
  set(files)
  foreach(item ${S_SPEECH})
    string(FIND "${item}" "|" bar)
    if(bar LESS 1)
      message(FATAL_ERROR "parlen_speech_assets: \"${item}\" is not <name>|<words>")
    endif()
    string(SUBSTRING "${item}" 0 ${bar} name)
    math(EXPR words_start "${bar} + 1")
    string(SUBSTRING "${item}" ${words_start} -1 words)
    set(file ${S_DIRECTORY}/${name}.${S_FORMAT})
    parlen_speech_asset(OUTPUT ${file} TEXT "${words}" ${options})
    list(APPEND files ${file})
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${files})
endfunction()
