# update_add_test(NAME <name> SOURCES <files...> [DEVICE] [SERVE] [LONG] [THREADS]
#                 [BOARD <dir>] [TIMEOUT <s>] [SHARDS <n>] [LIBS <libs...>])
#
# Builds the GoogleTest binary test_<name>. A DEVICE test touches device paths
# (/tmp, /var, /program, /proc, /dev) and therefore runs only inside a fresh
# device sandbox; BOARD lays a board description over the default one. A
# SERVE test's sandbox runs the servers of devsim --serve over a directory of
# the test's own in the build tree (inside: /sim/serve). A LONG test, one
# that mostly waits (a stall, a client's time-out), is started first, so that
# it runs beside the others instead of after them. A THREADS test covers a
# threaded part (label "threads"): scripts/test.sh runs these under
# ThreadSanitizer. SHARDS n registers the binary as n tests NAME_0...,
# each running its share of the test cases (GoogleTest sharding) in a
# sandbox of its own, side by side.
find_package(GTest REQUIRED)

function(update_add_test)
  cmake_parse_arguments(T "DEVICE;SERVE;LONG;THREADS" "NAME;BOARD;TIMEOUT;SHARDS" "SOURCES;LIBS" ${ARGN})
  set(target test_${T_NAME})
  add_executable(${target} ${T_SOURCES})
  target_compile_options(${target} PRIVATE ${UPDATE_WARNINGS} -Wno-old-style-cast)
  if(T_DEVICE)
    set(main_lib testsupport_device_main)
  else()
    set(main_lib GTest::gtest_main)
  endif()
  target_link_libraries(${target} PRIVATE updatecore testsupport GTest::gtest GTest::gmock
                        ${main_lib} ${T_LIBS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_DEVICE)
    set(board_args)
    if(T_BOARD)
      set(board_args --board ${T_BOARD})
    endif()
    set(names ${T_NAME})
    if(T_SHARDS)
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
      math(EXPR T_TIMEOUT "${T_TIMEOUT} * 4")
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
               COMMAND ${emulator} ${UPDATE_DEVSIM} run ${UPDATE_DEVSIM_ARGS} --tool $<TARGET_FILE:update>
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
