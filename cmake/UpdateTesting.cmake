# update_add_test(NAME <name> SOURCES <files...> [DEVICE] [SERVE] [LONG] [THREADS]
#                 [BOARD <dir>] [TOOL <target>] [TIMEOUT <s>] [SHARDS <n>]
#                 [LIBS <libs...>])
#
# Builds the GoogleTest binary test_<name>. A DEVICE test touches device paths
# (/tmp, /var, /program, /proc, /dev) and therefore runs only inside a fresh
# device sandbox; BOARD lays a board description over the default one, and
# TOOL installs that target's build of the tool as the sandbox's
# /usr/bin/update instead of the default one (update-layout-N for a board of
# layout N, whose flash BOARD gives). A
# SERVE test's sandbox runs the servers of devsim --serve over a directory of
# the test's own in the build tree (inside: /sim/serve). A LONG test, one
# that mostly waits (a stall, a client's time-out), is started first, so that
# it runs beside the others instead of after them. A THREADS test covers a
# threaded part (label "threads"): scripts/test.sh runs these under
# ThreadSanitizer. SHARDS n registers the binary as n tests NAME_0...,
# each running its share of the test cases (GoogleTest sharding) in a
# sandbox of its own, side by side; SHARDS CORES makes n the number of cores
# the configuring process may use (at least 2), for a table of complete updates whose
# rows are independent: it then takes about its rows' time divided by the
# cores. A sharded test's TIMEOUT is the whole table's limit in one sandbox;
# each shard has its share of it, at least 120 s.
#
# TIMEOUT (default 60 s) is a few times the test's time in a Release build
# under a parallel run, so that a hang fails fast; the sanitizer builds and
# the emulator scale it (UPDATE_TIMEOUT_SCALE).
#
# Target tests_threads builds what the THREADS tests need (their binaries,
# the tool and the sandbox), for a configuration that runs only those.
find_package(GTest REQUIRED)
add_custom_target(tests_threads)

# The cores this configuration may use (nproc follows the CPU affinity, as
# under taskset); at least 2.
execute_process(COMMAND nproc OUTPUT_VARIABLE UPDATE_TEST_CORES OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE nproc_failed)
if(nproc_failed OR NOT UPDATE_TEST_CORES MATCHES "^[0-9]+$")
  cmake_host_system_information(RESULT UPDATE_TEST_CORES QUERY NUMBER_OF_LOGICAL_CORES)
endif()
if(UPDATE_TEST_CORES LESS 2)
  set(UPDATE_TEST_CORES 2)
endif()

# The sanitizers run the tool and the tests about twice as slowly; a cross
# build's sandbox runs under the emulator at a fraction of the speed.
set(UPDATE_TIMEOUT_SCALE 1)
if(UPDATE_SANITIZE OR UPDATE_SANITIZE_THREAD)
  set(UPDATE_TIMEOUT_SCALE 2)
endif()
if(CMAKE_CROSSCOMPILING_EMULATOR)
  math(EXPR UPDATE_TIMEOUT_SCALE "${UPDATE_TIMEOUT_SCALE} * 4")
endif()

function(update_add_test)
  cmake_parse_arguments(T "DEVICE;SERVE;LONG;THREADS" "NAME;BOARD;TOOL;TIMEOUT;SHARDS" "SOURCES;LIBS" ${ARGN})
  set(target test_${T_NAME})
  add_executable(${target} ${T_SOURCES})
  target_compile_options(${target} PRIVATE ${UPDATE_WARNINGS} -Wno-old-style-cast)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    # What only a kernel can judge is skipped there, saying so.
    target_compile_definitions(${target} PRIVATE UPDATE_UNDER_EMULATOR=1)
  endif()
  if(T_DEVICE)
    set(main_lib testsupport_device_main)
  else()
    set(main_lib GTest::gtest_main)
  endif()
  target_link_libraries(${target} PRIVATE updatecore testsupport GTest::gtest GTest::gmock
                        ${main_lib} ${T_LIBS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${UPDATE_TIMEOUT_SCALE}")
  if(T_THREADS)
    add_dependencies(tests_threads ${target})
    if(T_DEVICE)
      add_dependencies(tests_threads devsim)
    endif()
  endif()
  if(T_DEVICE)
    set(tool update)
    if(T_TOOL)
      set(tool ${T_TOOL})
      add_dependencies(${target} ${T_TOOL})
    endif()
    set(board_args)
    if(T_BOARD)
      set(board_args --board ${T_BOARD})
    endif()
    set(names ${T_NAME})
    if(T_SHARDS STREQUAL "CORES")
      set(T_SHARDS ${UPDATE_TEST_CORES})
    endif()
    if(T_SHARDS)
      # A shard's limit is its share of the whole table's.
      math(EXPR T_TIMEOUT "${T_TIMEOUT} / ${T_SHARDS}")
      if(T_TIMEOUT LESS 120)
        set(T_TIMEOUT 120)
      endif()
      set(names)
      math(EXPR last "${T_SHARDS} - 1")
      foreach(i RANGE ${last})
        list(APPEND names ${T_NAME}_${i})
      endforeach()
    endif()
    # A cross build's sandbox runs under the emulator as a whole (devsim is a
    # script, which CTest would not hand to it), at a fraction of the speed.
    set(emulator)
    if(CMAKE_CROSSCOMPILING_EMULATOR)
      set(emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
    endif()
    # The sandbox ends an overlong run itself (keeping its files); CTest's own
    # limit only backs that up.
    math(EXPR ctest_timeout "${T_TIMEOUT} + 15")
    set(shard 0)
    foreach(name ${names})
      set(serve_args)
      if(T_SERVE)
        set(serve_dir ${CMAKE_CURRENT_BINARY_DIR}/serve/${name})
        file(MAKE_DIRECTORY ${serve_dir})
        set(serve_args --serve ${serve_dir})
      endif()
      add_test(NAME ${name}
               COMMAND ${emulator} ${UPDATE_DEVSIM} run ${UPDATE_DEVSIM_ARGS} --tool $<TARGET_FILE:${tool}>
                       --timeout ${T_TIMEOUT} ${board_args} ${serve_args} -- $<TARGET_FILE:${target}>)
      set_tests_properties(${name} PROPERTIES LABELS device TIMEOUT ${ctest_timeout})
      if(T_SHARDS)
        set_tests_properties(${name} PROPERTIES
                             ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${shard}")
        math(EXPR shard "${shard} + 1")
      endif()
      if(T_LONG)
        set_tests_properties(${name} PROPERTIES COST 1000)
      endif()
      if(T_THREADS)
        set_property(TEST ${name} APPEND PROPERTY LABELS threads)
      endif()
    endforeach()
  else()
    add_test(NAME ${T_NAME} COMMAND ${target})
    set_tests_properties(${T_NAME} PROPERTIES LABELS host TIMEOUT ${T_TIMEOUT})
    if(T_LONG)
      set_tests_properties(${T_NAME} PROPERTIES COST 1000)
    endif()
    if(T_THREADS)
      set_property(TEST ${T_NAME} APPEND PROPERTY LABELS threads)
    endif()
  endif()
endfunction()
