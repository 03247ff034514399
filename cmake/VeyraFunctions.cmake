# Settings for our own code: standard, warnings and sanitizers.
add_library(veyra_cxx_settings INTERFACE)
target_compile_features(veyra_cxx_settings INTERFACE cxx_std_20)
target_compile_options(veyra_cxx_settings INTERFACE -Wall -Wextra -Werror)
target_compile_definitions(veyra_cxx_settings INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_BIND_GLOBAL_PLACEHOLDERS
  VEYRA_AGENT_VERSION="${PROJECT_VERSION}")
target_include_directories(veyra_cxx_settings INTERFACE
  ${PROJECT_SOURCE_DIR}/source ${PROJECT_SOURCE_DIR}/platform ${PROJECT_SOURCE_DIR})
if(VEYRA_SANITIZE STREQUAL "address")
  target_compile_options(veyra_cxx_settings INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined
                         -fno-omit-frame-pointer -fsanitize-address-globals-dead-stripping)
  target_link_options(veyra_cxx_settings INTERFACE -fsanitize=address,undefined)
elseif(VEYRA_SANITIZE STREQUAL "thread")
  target_compile_options(veyra_cxx_settings INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(veyra_cxx_settings INTERFACE -fsanitize=thread)
endif()
# The fuzz build instruments every library the targets call, so that libFuzzer's coverage and the
# sanitizers reach the parsers themselves and not only the harnesses.
if(VEYRA_FUZZ)
  target_compile_options(veyra_cxx_settings INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                         -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(veyra_cxx_settings INTERFACE -fsanitize=address,undefined)
endif()

include(VeyraPch)

# Adds every immediate subdirectory of the current source dir that has a CMakeLists.txt.
function(veyra_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# veyra_library(NAME <target> [SOURCES ...] [DEPS ...])
# A static library of our code; without SOURCES every .cpp of the folder is taken.
function(veyra_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT ARG_SOURCES)
    # Headers only (so far): an interface library that carries the dependencies.
    add_library(${ARG_NAME} INTERFACE)
    target_link_libraries(${ARG_NAME} INTERFACE veyra_cxx_settings ${ARG_DEPS})
    return()
  endif()
  if(VEYRA_TEST_DIRS)
    add_library(${ARG_NAME} STATIC EXCLUDE_FROM_ALL ${ARG_SOURCES})
  else()
    add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  endif()
  target_link_libraries(${ARG_NAME} PUBLIC veyra_cxx_settings ${ARG_DEPS})
  veyra_use_library_pch(${ARG_NAME})
  if(VEYRA_UNITY_BUILD)
    set_target_properties(${ARG_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VEYRA_UNITY_BUILD_BATCH})
    # The files given a trace source of their own (veyra_trace_source ... FILES) are batched once the
    # folder's list file has named them all (a deferred call's arguments are read when it runs: the
    # target's name goes in as text).
    set_target_properties(${ARG_NAME} PROPERTIES VEYRA_UNITY_TRACE_BATCHES ON)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _veyra_unity_trace_batches [[${ARG_NAME}]])")
  endif()
endfunction()

# CMake leaves out of its unity batches every file with compile definitions of its own, so the files
# of a library that name their own trace source would each be compiled alone. Instead the files that
# share a trace source are batched here, in sources of their own that carry the definition; the files
# themselves stay in the target as headers. A file marked SKIP_UNITY_BUILD_INCLUSION, and a trace
# source of a single file, keep the definition on the file itself.
function(_veyra_unity_trace_batches target)
  get_target_property(batched ${target} VEYRA_UNITY_TRACE_BATCHES)
  if(NOT batched)
    return()
  endif()
  set_target_properties(${target} PROPERTIES VEYRA_UNITY_TRACE_BATCHES OFF)
  get_target_property(trace_names ${target} VEYRA_TRACE_NAMES)
  if(NOT trace_names)
    return()
  endif()
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(index 0)
  foreach(name IN LISTS trace_names)
    string(MD5 key "${name}")
    get_target_property(files ${target} VEYRA_TRACE_FILES_${key})
    set(batchable "")
    foreach(file IN LISTS files)
      get_source_file_property(skip ${file} SKIP_UNITY_BUILD_INCLUSION)
      if(skip)
        set_source_files_properties(${file} PROPERTIES COMPILE_DEFINITIONS "VEYRA_TRACE_SOURCE=\"${name}\"")
      else()
        list(APPEND batchable ${file})
      endif()
    endforeach()
    list(LENGTH batchable count)
    if(count EQUAL 1)
      set_source_files_properties(${batchable} PROPERTIES COMPILE_DEFINITIONS "VEYRA_TRACE_SOURCE=\"${name}\"")
      continue()
    endif()
    while(count GREATER 0)
      list(SUBLIST batchable 0 ${VEYRA_UNITY_BUILD_BATCH} batch)
      if(count GREATER VEYRA_UNITY_BUILD_BATCH)
        list(SUBLIST batchable ${VEYRA_UNITY_BUILD_BATCH} -1 batchable)
      else()
        set(batchable "")
      endif()
      list(LENGTH batchable count)
      set(content "/* The files of ${target} whose traces name \"${name}\" (generated by veyra_library). */\n")
      foreach(file IN LISTS batch)
        get_filename_component(path ${file} ABSOLUTE)
        string(APPEND content "#include \"${path}\"\n")
      endforeach()
      set(unity_file ${binary_dir}/${target}_unity/trace_${index}.cxx)
      math(EXPR index "${index} + 1")
      file(CONFIGURE OUTPUT ${unity_file} CONTENT "${content}")
      set_source_files_properties(${batch} PROPERTIES HEADER_FILE_ONLY ON)
      target_sources(${target} PRIVATE ${unity_file})
      set_source_files_properties(${unity_file} PROPERTIES
        COMPILE_DEFINITIONS "VEYRA_TRACE_SOURCE=\"${name}\"" SKIP_UNITY_BUILD_INCLUSION ON)
    endwhile()
  endforeach()
endfunction()

# veyra_test(NAME <target> [SOURCES ...] [DEPS ...] [LABELS ...] [TIMEOUT s] [COST s]
#            [LOCK_ENV <variable>] [LAUNCHER <command> ...] [PARTS <suffix>=<gtest filter> ...])
# A GoogleTest executable registered with CTest; without SOURCES every .cpp of the folder is taken.
# PARTS: instead of one CTest entry, one per part, <target>_<suffix>, that runs the program's tests
# the filter names (--gtest_filter), so that CTest can run the parts of a long program at once.
# LOCK_ENV: when that environment variable names a file as the test starts, the test runs under
# flock(1) on it, so that build trees of one machine that share the file take turns.
# LAUNCHER: the command the test program runs under (for example a private D-Bus session).
# COST: about how many seconds the program runs, for the programs that run longest: CTest starts the
# costliest first on a tree that has not run its suite yet (later it goes by the times it measured),
# so that a long program does not start last and run on alone.
function(veyra_test)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT;COST;LOCK_ENV" "SOURCES;DEPS;LABELS;LAUNCHER;PARTS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # clang links ThreadSanitizer's runtime statically, its global operator new with it, which a program
  # cannot replace then: the allocation-counting programs run in the other presets only.
  if("veyra_test_allocation_counter" IN_LIST ARG_DEPS AND VEYRA_SANITIZE STREQUAL "thread"
     AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE veyra_cxx_settings ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                        veyra_test_watchdog)
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${ARG_NAME} PRIVATE ${VEYRA_TEST_CXX_FLAGS})
  veyra_use_test_pch(${ARG_NAME})
  # Unity batches as for the libraries (with the shared precompiled header): the files of one test
  # program compiled together, so that the project's headers they share are parsed once per batch.
  # The names at namespace scope of one program's files must differ; a file that cannot join (it
  # defines a macro before its includes) is marked SKIP_UNITY_BUILD_INCLUSION in its folder.
  if(VEYRA_UNITY_BUILD)
    set_target_properties(${ARG_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VEYRA_UNITY_TEST_BATCH})
  endif()
  target_compile_definitions(${ARG_NAME} PRIVATE
    VEYRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VEYRA_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/testdata"
    VEYRA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(tests ${ARG_NAME})
  set(args_${ARG_NAME} "")
  if(ARG_PARTS)
    set(tests "")
    foreach(part IN LISTS ARG_PARTS)
      string(FIND "${part}" "=" at)
      string(SUBSTRING "${part}" 0 ${at} suffix)
      math(EXPR at "${at} + 1")
      string(SUBSTRING "${part}" ${at} -1 filter)
      list(APPEND tests ${ARG_NAME}_${suffix})
      set(args_${ARG_NAME}_${suffix} "--gtest_filter=${filter}")
    endforeach()
  endif()
  foreach(test IN LISTS tests)
    if(ARG_LOCK_ENV)
      # The wait for the lock is part of the time-out: the watchdog counts from the wrapper's start.
      add_test(NAME ${test} COMMAND sh -c
               "VEYRA_TEST_STARTED=\$(date +%s); export VEYRA_TEST_STARTED; if [ -n \"\$${ARG_LOCK_ENV}\" ]; then exec flock \"\$${ARG_LOCK_ENV}\" \"\$0\" \"\$@\"; fi; exec \"\$0\" \"\$@\""
               $<TARGET_FILE:${ARG_NAME}> ${args_${test}})
    elseif(ARG_LAUNCHER)
      add_test(NAME ${test} COMMAND ${ARG_LAUNCHER} $<TARGET_FILE:${ARG_NAME}> ${args_${test}})
    else()
      add_test(NAME ${test} COMMAND ${ARG_NAME} ${args_${test}})
    endif()
    # Each test program gets a system root of its own under the build tree, so that nothing a test
    # writes through the agent's fixed paths lands in the machine's real data directory.
    set(test_root "${PROJECT_BINARY_DIR}/test-roots/${test}")
    file(MAKE_DIRECTORY "${test_root}")
    set_tests_properties(${test} PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "VEYRA_ROOT=${test_root}")
    veyra_test_report(${test})
    if(ARG_LABELS)
      set_tests_properties(${test} PROPERTIES LABELS "${ARG_LABELS}")
    endif()
    if(ARG_COST)
      set_tests_properties(${test} PROPERTIES COST ${ARG_COST})
    endif()
  endforeach()
  # The watchdog (tests/support/Watchdog.cpp) learns each test's time-out once the folder has set
  # them all, also those of the tests it adds with add_test on its programs.
  get_property(watched DIRECTORY PROPERTY VEYRA_TEST_WATCHDOG_TIMEOUTS)
  if(NOT watched)
    set_property(DIRECTORY PROPERTY VEYRA_TEST_WATCHDOG_TIMEOUTS ON)
    cmake_language(DEFER CALL _veyra_test_watchdog_timeouts)
  endif()
endfunction()

# Gives every test of the folder that has a time-out its value in VEYRA_TEST_TIMEOUT (seconds), for the
# watchdog of the test programs: shortly before it, a program that still runs prints its stacks and
# aborts. The other tests of the folder (scripts) ignore the variable.
function(_veyra_test_watchdog_timeouts)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} TIMEOUT timeout)
    if(timeout)
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "VEYRA_TEST_TIMEOUT=${timeout}")
    endif()
  endforeach()
endfunction()

# veyra_test_report(<test>): the test's GoogleTest program writes its report to
# test-reports/<test>.xml in the build tree (the last run's), where scripts/test-report.py finds the
# tests it skipped and why.
function(veyra_test_report test)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
               "GTEST_OUTPUT=xml:${PROJECT_BINARY_DIR}/test-reports/${test}.xml")
endfunction()

# veyra_fuzz_target(NAME <name> SOURCES ... DEPS ... CORPUS <dir> [MAX_LEN <bytes>])
# With VEYRA_FUZZ a libFuzzer binary; otherwise a replay binary that runs every file of the
# seed corpus through the target, registered as a test. Both run with tracing on (fuzz/FuzzHarness.cpp).
# MAX_LEN is the largest input the target's parser accepts: the libFuzzer binary uses it as -max_len
# unless given one on its command line, and <name>.options beside the binary records it.
function(veyra_fuzz_target)
  cmake_parse_arguments(ARG "" "NAME;CORPUS;MAX_LEN" "SOURCES;DEPS" ${ARGN})
  if(VEYRA_FUZZ)
    add_executable(${ARG_NAME} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/FuzzHarness.cpp)
  else()
    # The replays share one compile of the harness and of the replay main.
    if(NOT TARGET veyra_fuzz_replay_main)
      add_library(veyra_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/fuzz/FuzzHarness.cpp
                  ${PROJECT_SOURCE_DIR}/fuzz/ReplayMain.cpp)
      target_link_libraries(veyra_fuzz_replay_main PRIVATE veyra_cxx_settings veyra_logging veyra_platform_syslog)
    endif()
    add_executable(${ARG_NAME} ${ARG_SOURCES} $<TARGET_OBJECTS:veyra_fuzz_replay_main>)
  endif()
  target_link_libraries(${ARG_NAME} PRIVATE veyra_cxx_settings ${ARG_DEPS} veyra_logging veyra_platform_syslog)
  # One target that builds every fuzz target and only what they need.
  if(NOT TARGET veyra_fuzz_targets)
    add_custom_target(veyra_fuzz_targets)
  endif()
  add_dependencies(veyra_fuzz_targets ${ARG_NAME})
  if(VEYRA_FUZZ)
    target_compile_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
    target_compile_definitions(${ARG_NAME} PRIVATE VEYRA_FUZZ_LIBFUZZER)
    # <name>.corpus beside the binary names its seed corpus (for fuzz/run-targets.sh).
    file(GENERATE OUTPUT $<TARGET_FILE_DIR:${ARG_NAME}>/${ARG_NAME}.corpus CONTENT "${ARG_CORPUS}\n")
    if(ARG_MAX_LEN)
      target_compile_definitions(${ARG_NAME} PRIVATE VEYRA_FUZZ_MAX_LEN=${ARG_MAX_LEN})
      file(GENERATE OUTPUT $<TARGET_FILE_DIR:${ARG_NAME}>/${ARG_NAME}.options
           CONTENT "[libfuzzer]\nmax_len = ${ARG_MAX_LEN}\n")
    endif()
  else()
    add_test(NAME ${ARG_NAME}_replay COMMAND ${ARG_NAME} ${ARG_CORPUS})
    set_tests_properties(${ARG_NAME}_replay PROPERTIES LABELS fuzz-replay TIMEOUT 120)
  endif()
endfunction()

# veyra_trace_source(<target> <source name> [FILES ...]): the source name the target's trace lines
# show (as the system knows the unit), for the whole target or for some of its files.
function(veyra_trace_source target name)
  cmake_parse_arguments(ARG "" "" "FILES" ${ARGN})
  get_target_property(batched ${target} VEYRA_UNITY_TRACE_BATCHES)
  get_target_property(target_dir ${target} SOURCE_DIR)
  if(ARG_FILES AND batched AND target_dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
    # Batched by _veyra_unity_trace_batches at the end of the folder's list file.
    string(MD5 key "${name}")
    set_property(TARGET ${target} APPEND PROPERTY VEYRA_TRACE_FILES_${key} ${ARG_FILES})
    get_target_property(names ${target} VEYRA_TRACE_NAMES)
    if(NOT names OR NOT name IN_LIST names)
      set_property(TARGET ${target} APPEND PROPERTY VEYRA_TRACE_NAMES "${name}")
    endif()
  elseif(ARG_FILES)
    set_source_files_properties(${ARG_FILES} TARGET_DIRECTORY ${target} PROPERTIES
      COMPILE_DEFINITIONS "VEYRA_TRACE_SOURCE=\"${name}\"")
  else()
    target_compile_definitions(${target} PRIVATE VEYRA_TRACE_SOURCE="${name}")
  endif()
endfunction()
