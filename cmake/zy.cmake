# Small helpers that declare the units of the tree.
#
# zy_library([NAME n] [STATIC] [SOURCES extra...] [DEPS targets...] [TEST_DEPS targets...])
#   One library per directory: static, or shared with ZY_SHARED_LIBS (the test tree, where
#   each library is then linked once rather than into every test binary that uses it) unless
#   STATIC says it must be part of the program that links it. Its
#   target name is the directory path relative to the root with '/' and '-' turned into '_'.
#   Sources are the directory's *.cc files except *_test.cc and *_main.cc; a directory without
#   sources gives an INTERFACE library; with ZY_UNITY its sources compile in units of up to 16
#   files. When the directory holds *_test.cc files they make one GoogleTest binary,
#   <name>_test, registered with CTest.
#
# zy_executable(NAME n SOURCES files... [DEPS targets...])
# zy_fuzz(NAME n SOURCES files... [DEPS targets...] [CORPUS dir])
#   A libFuzzer target. With ZY_FUZZ it links -fsanitize=fuzzer; otherwise it links a driver
#   that runs the target over every file of CORPUS, registered as an ordinary CTest test.
# zy_bench(NAME n SOURCES files... [DEPS targets...])
#
# zy_proto_library(PROTOS files... [PROTO_ROOT dir | IMPORT_PREFIX path] [NAME n]
#                  [DEPS targets...] [TEST_DEPS targets...]
#                  [GRPC | GRPC_PROTOS files... | RECORDS [NAMESPACE ns]]
#                  [PLUGIN name executable suffix...])
#   One library per schema package: the generated code of PROTOS (with ZY_UNITY compiled in
#   units of up to 16 files, zy_proto_units below) plus the directory's own *.cc (through
#   zy_library, so *_test.cc files make its test binary). Each file is known to protoc
#   by its import name: its path below PROTO_ROOT, or IMPORT_PREFIX/<its path below the current
#   directory>, or its path below the current directory. A file is compiled in one library
#   only: listing it again, in any library, stops the configure step. Generated headers sit
#   below <build>/zyproto/gen as <import name without .proto>.pb.h; include them from .cc files
#   only. GRPC adds the grpc_cpp_plugin's service code (.grpc.pb.h/.cc) and links gRPC;
#   GRPC_PROTOS does the same for the files it names (a subset of PROTOS) only, so that services
#   nothing serves or calls cost no gRPC code; PLUGIN runs one more protoc plugin
#   (protoc-gen-<name> at executable) whose outputs per file are <stem><suffix>, .cc ones
#   compiled into the library. DEPS name the proto libraries whose files these import.
#   RECORDS writes plain records with their own codec instead of protobuf's C++ classes
#   (scripts/protoc-gen-records: <stem>.rec.h and .rec.cc, linked with pkg_schema, not with the
#   protobuf runtime); NAMESPACE puts the records in that C++ namespace instead of the one the
#   import name gives.
#   Every library also writes <build>/zyproto/gen/<target>.descset, protoc's descriptor set of
#   its files (no imports, no source info), which tests compare against.

set(ZY_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

if(ZY_SHARED_LIBS)
  set(ZY_LIBRARY_KIND SHARED)
  # One directory for all of them keeps the binaries' search path, and so each process start,
  # short.
  set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
  # Calls within a library bind to it when it is linked, not by name at each process start, and
  # the millions of pointers in the libraries' sanitizer data are relocated from a packed list
  # (a hundredth of the room); together they take a quarter off a process start.
  set(shared $<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>)
  add_link_options($<${shared}:-Wl,-Bsymbolic-functions>)
  if(ZY_LD_LLD)
    add_link_options($<${shared}:-Wl,-z,pack-relative-relocs>)
  endif()
else()
  set(ZY_LIBRARY_KIND STATIC)
endif()

if(ZY_TESTS)
  # What every test binary compiles and links with. Tests find checked-in fixtures and built
  # tools through the two paths. -pthread on every test file, as some dependencies add it anyway:
  # the precompiled header below only serves files compiled with the same thread setting.
  add_library(zy_test_main INTERFACE)
  target_link_libraries(zy_test_main INTERFACE GTest::gmock_main Threads::Threads)
  target_compile_definitions(zy_test_main INTERFACE ZY_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                    ZY_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_compile_options(zy_test_main INTERFACE -pthread)

  # The headers nearly every test file parses (GoogleTest and GoogleMock, the standard library,
  # fmt, nlohmann-json, our result and logger), compiled once for all test binaries: it takes
  # 40 % off the compile time of the test files. Library sources do without it, so that a
  # missing include shows in this tree and not first in the program's own build.
  find_package(fmt REQUIRED)
  add_library(zy_test_pch OBJECT ${ZY_ROOT}/test/pch/pch.cc)
  target_include_directories(zy_test_pch PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(zy_test_pch PRIVATE zy_test_main fmt::fmt)
  target_precompile_headers(zy_test_pch PRIVATE ${ZY_ROOT}/test/pch/pch.h)
endif()

function(zy_target_name out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  string(REPLACE "-" "_" name "${name}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# With ZY_SHARED_LIBS every library also gets a static twin, <name>_static, made of the same
# objects and linked to its dependencies' twins. Programs and tools (zy_executable, zy_bench)
# link the twins: the program and the tools that tests start stay single files that start as
# fast as they do in the program's own build (a process loading the shared libraries spends
# twice the time and memory before main, relocating their sanitizer data).
function(zy_static_twin name)
  set(deps)
  foreach(dep IN LISTS ARGN)
    if(dep MATCHES "::|/|^-|^\\$<")
      list(APPEND deps ${dep})
    else()
      list(APPEND deps $<IF:$<TARGET_EXISTS:${dep}_static>,${dep}_static,${dep}>)
    endif()
  endforeach()
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    add_library(${name}_static INTERFACE)
  else()
    add_library(${name}_static STATIC $<TARGET_OBJECTS:${name}>)
  endif()
  # The twin reads its include directories off the library when the build is generated, so
  # that directories added to the library after this call reach it too.
  target_include_directories(${name}_static INTERFACE
                             $<TARGET_PROPERTY:${name},INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(${name}_static INTERFACE ${deps} Threads::Threads)
endfunction()

# The libraries a program links: the static twins where there are any.
function(zy_program_deps out)
  set(deps)
  foreach(dep IN LISTS ARGN)
    if(ZY_SHARED_LIBS AND NOT dep MATCHES "::|/|^-|^\\$<")
      list(APPEND deps $<IF:$<TARGET_EXISTS:${dep}_static>,${dep}_static,${dep}>)
    else()
      list(APPEND deps ${dep})
    endif()
  endforeach()
  set(${out} ${deps} PARENT_SCOPE)
endfunction()

function(zy_library)
  cmake_parse_arguments(ARG "STATIC" "NAME" "SOURCES;DEPS;TEST_DEPS" ${ARGN})
  if(ARG_NAME)
    set(name ${ARG_NAME})
  else()
    zy_target_name(name)
  endif()
  set(kind ${ZY_LIBRARY_KIND})
  if(ARG_STATIC)
    set(kind STATIC)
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
    add_library(${name} ${kind} ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
    if(ZY_UNITY)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
      # Generated files (schema code, tables) repeat file-level names from one file to the
      # next; they stay units of their own.
      foreach(src IN LISTS sources)
        string(FIND "${src}" "${CMAKE_BINARY_DIR}/" at)
        if(at EQUAL 0)
          set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
  if(kind STREQUAL "SHARED" OR (NOT sources AND ZY_SHARED_LIBS))
    zy_static_twin(${name} ${ARG_DEPS})
  endif()
  if(tests AND ZY_TESTS)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} zy_test_main)
    target_precompile_headers(${name}_test REUSE_FROM zy_test_pch)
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
  zy_program_deps(deps ${ARG_DEPS})
  target_link_libraries(${ARG_NAME} PRIVATE ${deps} Threads::Threads)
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
  zy_program_deps(deps ${ARG_DEPS})
  target_link_libraries(${ARG_NAME} PRIVATE ${deps} benchmark::benchmark_main)
endfunction()

set(ZY_PROTO_STAGE ${CMAKE_BINARY_DIR}/zyproto/src)
set(ZY_PROTO_GEN ${CMAKE_BINARY_DIR}/zyproto/gen)

# Compiles protobuf's and gRPC's generated code (.pb.cc, .grpc.pb.cc, of the sources given) in
# units of up to 16 files: sets `out` to the units, files of this build directory that include
# their share, and leaves the files they include to the build only (generated before the units,
# never compiled alone). Half the compile of such a file is the protobuf headers and the package's
# own generated headers, which a unit parses once. protobuf gives two file-level tables of every
# .pb.cc the same names (`schemas`, `file_default_instances`); a unit renames them per file, so
# neither word may name anything else in generated code (a field, say).
function(zy_proto_units out name)
  set(sources)
  foreach(src IN LISTS ARGN)
    if(src MATCHES "\\.pb\\.cc$")
      list(APPEND sources ${src})
    endif()
  endforeach()
  list(LENGTH sources count)
  if(count LESS 2)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  # Units of even size: 21 files make units of 11 and 10, not 16 and 5.
  math(EXPR batches "(${count} + 15) / 16")
  math(EXPR per "(${count} + ${batches} - 1) / ${batches}")
  set(units)
  set(index 0)
  while(index LESS count)
    list(LENGTH units unit_no)
    set(content "// Generated by the build: schema code of ${name}, compiled as one unit.\n")
    math(EXPR stop "${index} + ${per}")
    while(index LESS stop AND index LESS count)
      list(GET sources ${index} src)
      # By its name below the generated-code directory, as the include path finds it: the unit's
      # text is then the same in every build directory (and ccache finds it again).
      file(RELATIVE_PATH src ${ZY_PROTO_GEN} ${src})
      string(APPEND content
             "#define schemas zy_unit_schemas_${index}\n"
             "#define file_default_instances zy_unit_file_default_instances_${index}\n"
             "#include \"${src}\"\n"
             "#undef schemas\n"
             "#undef file_default_instances\n")
      math(EXPR index "${index} + 1")
    endwhile()
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/${name}_schema_unit_${unit_no}.cc)
    # Written only when its text changes, so a reconfigure recompiles nothing.
    file(CONFIGURE OUTPUT ${unit} CONTENT "${content}" @ONLY)
    list(APPEND units ${unit})
  endwhile()
  set_source_files_properties(${sources} PROPERTIES HEADER_FILE_ONLY ON)
  set(${out} ${units} PARENT_SCOPE)
endfunction()

function(zy_proto_library)
  cmake_parse_arguments(ARG "GRPC;RECORDS" "NAME;PROTO_ROOT;IMPORT_PREFIX;NAMESPACE"
                        "PROTOS;DEPS;TEST_DEPS;PLUGIN;SOURCES;GRPC_PROTOS" ${ARGN})
  if(ARG_NAME)
    set(name ${ARG_NAME})
  else()
    zy_target_name(name)
  endif()
  if(NOT ARG_PROTOS)
    message(FATAL_ERROR "zy_proto_library(${name}): no PROTOS")
  endif()
  find_package(Protobuf REQUIRED)
  set(plugin_args)
  set(plugin_deps)
  set(plugin_suffixes)
  set(link_deps protobuf::libprotobuf)
  set(cpp_args --cpp_out=${ZY_PROTO_GEN})
  set(cpp_suffixes .pb.h .pb.cc)
  if(ARG_RECORDS)
    set(records_gen ${ZY_ROOT}/scripts/protoc-gen-records)
    set(cpp_args --plugin=protoc-gen-records=${records_gen} --records_out=${ZY_PROTO_GEN})
    if(ARG_NAMESPACE)
      list(APPEND cpp_args --records_opt=namespace=${ARG_NAMESPACE})
    endif()
    set(cpp_suffixes .rec.h .rec.cc)
    set(link_deps pkg_schema)
    list(APPEND plugin_deps ${records_gen})
  endif()
  if(ARG_GRPC)
    find_package(gRPC CONFIG REQUIRED)
    list(APPEND plugin_args --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>
         --grpc_out=${ZY_PROTO_GEN})
    list(APPEND plugin_deps gRPC::grpc_cpp_plugin)
    list(APPEND plugin_suffixes .grpc.pb.h .grpc.pb.cc)
    list(APPEND link_deps gRPC::grpc++)
  endif()
  if(ARG_PLUGIN)
    list(POP_FRONT ARG_PLUGIN plugin_name plugin_exe)
    if(NOT plugin_exe OR NOT ARG_PLUGIN)
      message(FATAL_ERROR "zy_proto_library(${name}): PLUGIN needs a name, an executable and "
                          "at least one output suffix")
    endif()
    list(APPEND plugin_args --plugin=protoc-gen-${plugin_name}=${plugin_exe}
         --${plugin_name}_out=${ZY_PROTO_GEN})
    list(APPEND plugin_deps ${plugin_exe})
    list(APPEND plugin_suffixes ${ARG_PLUGIN})
  endif()

  set(grpc_abs)
  foreach(proto IN LISTS ARG_GRPC_PROTOS)
    get_filename_component(abs ${proto} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND grpc_abs ${abs})
  endforeach()
  if(grpc_abs)
    if(ARG_GRPC)
      message(FATAL_ERROR "zy_proto_library(${name}): GRPC and GRPC_PROTOS exclude each other")
    endif()
    find_package(gRPC CONFIG REQUIRED)
    list(APPEND link_deps gRPC::grpc++)
  endif()

  set(import_names)
  set(staged)
  set(outputs)
  set(gen_sources)
  set(grpc_import_names)
  set(grpc_outputs)
  foreach(proto IN LISTS ARG_PROTOS)
    get_filename_component(abs ${proto} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(ARG_PROTO_ROOT)
      get_filename_component(root ${ARG_PROTO_ROOT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      file(RELATIVE_PATH import ${root} ${abs})
    elseif(ARG_IMPORT_PREFIX)
      file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${abs})
      set(import ${ARG_IMPORT_PREFIX}/${rel})
    else()
      file(RELATIVE_PATH import ${CMAKE_CURRENT_SOURCE_DIR} ${abs})
    endif()
    # One owner per file, whether it comes back under the same import name or another one.
    foreach(key IN ITEMS "import:${import}" "file:${abs}")
      get_property(owner GLOBAL PROPERTY "ZY_PROTO_OWNER ${key}")
      if(owner)
        message(FATAL_ERROR "zy_proto_library(${name}): ${import} (${abs}) is already compiled "
                            "in ${owner}; a .proto belongs to one library only")
      endif()
      set_property(GLOBAL PROPERTY "ZY_PROTO_OWNER ${key}" ${name})
    endforeach()
    configure_file(${abs} ${ZY_PROTO_STAGE}/${import} COPYONLY)
    string(REGEX REPLACE "\\.proto$" "" stem ${import})
    list(APPEND import_names ${import})
    list(APPEND staged ${ZY_PROTO_STAGE}/${import})
    foreach(suffix IN ITEMS ${cpp_suffixes} ${plugin_suffixes})
      list(APPEND outputs ${ZY_PROTO_GEN}/${stem}${suffix})
      if(suffix MATCHES "\\.cc$")
        list(APPEND gen_sources ${ZY_PROTO_GEN}/${stem}${suffix})
      endif()
    endforeach()
    if(abs IN_LIST grpc_abs)
      list(REMOVE_ITEM grpc_abs ${abs})
      list(APPEND grpc_import_names ${import})
      list(APPEND grpc_outputs ${ZY_PROTO_GEN}/${stem}.grpc.pb.h ${ZY_PROTO_GEN}/${stem}.grpc.pb.cc)
      list(APPEND gen_sources ${ZY_PROTO_GEN}/${stem}.grpc.pb.cc)
    endif()
  endforeach()
  if(grpc_abs)
    message(FATAL_ERROR "zy_proto_library(${name}): GRPC_PROTOS not in PROTOS: ${grpc_abs}")
  endif()

  # Regenerate when an imported file of a dependency changes.
  set(dep_protos)
  foreach(dep IN LISTS ARG_DEPS)
    if(NOT dep MATCHES "::")
      list(APPEND dep_protos "$<GENEX_EVAL:$<TARGET_PROPERTY:${dep},ZY_PROTO_STAGED>>")
    endif()
  endforeach()

  set(descset ${ZY_PROTO_GEN}/${name}.descset)
  add_custom_command(
    OUTPUT ${outputs} ${descset}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZY_PROTO_GEN}
    COMMAND protobuf::protoc -I${ZY_PROTO_STAGE} -I${Protobuf_INCLUDE_DIR}
            ${cpp_args} ${plugin_args} --descriptor_set_out=${descset}
            ${import_names}
    DEPENDS ${staged} ${dep_protos} protobuf::protoc ${plugin_deps}
    WORKING_DIRECTORY ${ZY_PROTO_STAGE}
    COMMENT "protoc ${import_names}"
    VERBATIM)
  if(grpc_import_names)
    add_custom_command(
      OUTPUT ${grpc_outputs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ZY_PROTO_GEN}
      COMMAND protobuf::protoc -I${ZY_PROTO_STAGE} -I${Protobuf_INCLUDE_DIR}
              --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>
              --grpc_out=${ZY_PROTO_GEN} ${grpc_import_names}
      DEPENDS ${staged} ${dep_protos} protobuf::protoc gRPC::grpc_cpp_plugin
      WORKING_DIRECTORY ${ZY_PROTO_STAGE}
      COMMENT "protoc gRPC ${grpc_import_names}"
      VERBATIM)
  endif()

  set(units)
  if(ZY_UNITY)
    zy_proto_units(units ${name} ${gen_sources})
  endif()
  zy_library(NAME ${name} SOURCES ${gen_sources} ${units} ${ARG_SOURCES}
             DEPS ${ARG_DEPS} ${link_deps} TEST_DEPS ${ARG_TEST_DEPS})
  target_include_directories(${name} PUBLIC ${ZY_PROTO_GEN})
  set_property(TARGET ${name} PROPERTY ZY_PROTO_STAGED ${staged} ${dep_protos})
  set_property(TARGET ${name} PROPERTY ZY_PROTO_DESCSET ${descset})
  # Generated code follows its generator's style, not ours.
  set_source_files_properties(${gen_sources} ${units} PROPERTIES COMPILE_OPTIONS
                              "-Wno-unused-parameter")
  set(ZY_LAST_TARGET ${name} PARENT_SCOPE)
endfunction()
