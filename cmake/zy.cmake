# Small helpers that declare the units of the tree.
#
# zy_library([NAME n] [SOURCES extra...] [DEPS targets...] [TEST_DEPS targets...])
#   One library per directory. Its target name is the directory path relative to the root with
#   '/' and '-' turned into '_'. Sources are the directory's *.cc files except *_test.cc and
#   *_main.cc; a directory without sources gives an INTERFACE library. When the directory holds
#   *_test.cc files they make one GoogleTest binary, <name>_test, registered with CTest.
#
# zy_executable(NAME n SOURCES files... [DEPS targets...])
# zy_fuzz(NAME n SOURCES files... [DEPS targets...] [CORPUS dir])
#   A libFuzzer target. With ZY_FUZZ it links -fsanitize=fuzzer; otherwise it links a driver
#   that runs the target over every file of CORPUS, registered as an ordinary CTest test.
# zy_bench(NAME n SOURCES files... [DEPS targets...])

set(ZY_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

function(zy_target_name out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  string(REPLACE "-" "_" name "${name}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

function(zy_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;TEST_DEPS" ${ARGN})
  if(ARG_NAME)
    set(name ${ARG_NAME})
  else()
    zy_target_name(name)
  endif()
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(sources)
  set(tests)
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cc$")
      list(APPEND tests ${src})
    elseif(NOT src MATCHES "_main\\.cc$")
      list(APPEND sources ${src})
    endif()
  endforeach()
  list(APPEND sources ${ARG_SOURCES})
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock_main)
    # Tests find checked-in fixtures and built tools through these two paths.
    target_compile_definitions(${name}_test PRIVATE ZY_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                    ZY_BINARY_DIR="${CMAKE_BINARY_DIR}")
    # Listing the tests of a large sanitizer binary takes seconds on a busy machine.
    # A test that hangs fails after 15 minutes instead of holding the whole run.
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTIES TIMEOUT 900)
  endif()
  set(ZY_LAST_TARGET ${name} PARENT_SCOPE)
endfunction()

function(zy_executable)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} Threads::Threads)
endfunction()

function(zy_fuzz)
  cmake_parse_arguments(ARG "" "NAME;CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} Threads::Threads)
  if(ZY_FUZZ)
    target_compile_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
    # scripts/fuzz builds zy_fuzz_all and runs every target over a copy of its corpus.
    if(NOT TARGET zy_fuzz_all)
      add_custom_target(zy_fuzz_all)
    endif()
    add_dependencies(zy_fuzz_all ${ARG_NAME})
    file(APPEND ${CMAKE_BINARY_DIR}/fuzz_targets.txt
         "${ARG_NAME} ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME} ${ARG_CORPUS}\n")
  else()
    target_link_libraries(${ARG_NAME} PRIVATE zy_fuzz_driver)
    if(ARG_CORPUS)
      add_test(NAME ${ARG_NAME}.corpus COMMAND ${ARG_NAME} ${ARG_CORPUS})
    endif()
  endif()
endfunction()

function(zy_bench)
  if(NOT ZY_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
endfunction()
