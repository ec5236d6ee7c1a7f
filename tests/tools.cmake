# End-to-end tests of quarn-decode: the sample, every input format, bad
# input, batch mode.  Written with pytest, driving the built tool.
if(NOT TARGET quarn-decode)
  return()
endif()

# Debian's interpreter is the one scripts/install-deps.sh gives numpy and
# pytest; another python3 earlier on PATH may lack them.
find_program(QUARN_TOOL_TEST_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT QUARN_TOOL_TEST_PYTHON)
  find_program(QUARN_TOOL_TEST_PYTHON python3)
endif()
set(quarn_tool_test_deps_ok FALSE)
if(QUARN_TOOL_TEST_PYTHON)
  execute_process(COMMAND ${QUARN_TOOL_TEST_PYTHON} -c "import numpy, pytest"
                  RESULT_VARIABLE quarn_tool_test_deps_rc OUTPUT_QUIET ERROR_QUIET)
  if(quarn_tool_test_deps_rc EQUAL 0)
    set(quarn_tool_test_deps_ok TRUE)
  endif()
endif()

# A new test file is listed here.
set(QUARN_TOOL_TESTS
  tools/test_bad_input.py
  tools/test_batch.py
  tools/test_blank.py
  tools/test_chunk_frames.py
  tools/test_closed_vocabulary.py
  tools/test_endpoint.py
  tools/test_formats.py
  tools/test_model_words.py
  tools/test_front_end_checks.py
  tools/test_options.py
  tools/test_pipeline_output.py
  tools/test_quarn_lm.py
  tools/test_quarn_lm_estimate.py
  tools/test_text.py
  tools/test_sample.py
  tools/test_tune.py
  tools/test_word_confidence.py)
foreach(test_file ${QUARN_TOOL_TESTS})
  set(test_file ${CMAKE_CURRENT_SOURCE_DIR}/${test_file})
  get_filename_component(name ${test_file} NAME_WE)
  if(quarn_tool_test_deps_ok)
    add_test(NAME tools_${name}
      COMMAND ${QUARN_TOOL_TEST_PYTHON} -m pytest -q -rs -p no:cacheprovider ${test_file})
  else()
    # Missing test dependencies must fail the suite, not shrink it.
    add_test(NAME tools_${name}
      COMMAND sh -c "echo 'tool tests need python3 with numpy and pytest: run scripts/install-deps.sh'; exit 1")
  endif()
  set_tests_properties(tools_${name} PROPERTIES ENVIRONMENT
    "QUARN_DECODE=$<TARGET_FILE:quarn-decode>;QUARN_LM=$<TARGET_FILE:quarn-lm>;QUARN_SAMPLE_DIR=${QUARN_SAMPLE_DIR};PYTHONDONTWRITEBYTECODE=1")
endforeach()
