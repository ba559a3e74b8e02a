# Stand-ins for the RNNoise library (not packaged by Debian): the same entry points with trivial
# bodies, each variant as librnnoise.so.0 in its own folder of the build tree:
#   tests/fakes/rnnoise/          complete
#   tests/fakes/rnnoise-nofilename/   without rnnoise_model_from_filename (optional)
#   tests/fakes/rnnoise-nomodelfree/  without rnnoise_model_free (required)
# Every test program depends on them through ORBUSTA_TEST_PROGRAMS.
set(fake_rnnoise_src ${CMAKE_CURRENT_LIST_DIR}/FakeRNNoise.c)
foreach(variant IN ITEMS rnnoise rnnoise-nofilename rnnoise-nomodelfree)
  string(REPLACE "-" "_" target fake_${variant})
  add_library(${target} SHARED ${fake_rnnoise_src})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME rnnoise SOVERSION 0 C_VISIBILITY_PRESET default
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/fakes/${variant})
  list(APPEND ORBUSTA_TEST_PROGRAMS ${target})
endforeach()
target_compile_definitions(fake_rnnoise_nofilename PRIVATE OMIT_MODEL_FROM_FILENAME)
target_compile_definitions(fake_rnnoise_nomodelfree PRIVATE OMIT_MODEL_FREE)
