# quorvel_unity(<target> [<batch size>]): batches the target's sources when
# QUORVEL_UNITY_BUILD is on, QUORVEL_UNITY_BATCH_SIZE sources per batch unless
# a size is given. A source that cannot share a batch sets
# SKIP_UNITY_BUILD_INCLUSION (before the target is defined, so that it is not
# counted here). A size given is a limit: the sources are spread evenly over
# the fewest batches it allows (81 sources at 24 make four batches of 21, not
# three of 24 and one of 9), so the largest batch, which sets the peak memory
# of one compiler, is no larger than it has to be.
function(quorvel_unity target)
  if(QUORVEL_UNITY_BUILD)
    set(size ${QUORVEL_UNITY_BATCH_SIZE})
    if(ARGC GREATER 1 AND ARGV1)
      get_target_property(sources ${target} SOURCES)
      set(count 0)
      foreach(source IN LISTS sources)
        get_source_file_property(alone ${source} SKIP_UNITY_BUILD_INCLUSION)
        if(source MATCHES "\\.(cc|cpp|cxx)$" AND NOT alone)
          math(EXPR count "${count} + 1")
        endif()
      endforeach()
      math(EXPR batches "(${count} + ${ARGV1} - 1) / ${ARGV1}")
      if(batches GREATER 0)
        math(EXPR size "(${count} + ${batches} - 1) / ${batches}")
      endif()
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
  endif()
endfunction()

# Test code in an optimised build is compiled at QUORVEL_TEST_OPTIMIZATION
# (-Og by default; empty keeps the build type's level). The engine the tests
# link keeps its own level: the tests spend their time in it, while -O3 on
# the test sources roughly doubles their compile time for little speed. -Og
# compiles the test code faster than -O1 and even -O0 (less code to emit)
# and still keeps its own loops (models, generators) in registers.
set(QUORVEL_TEST_OPTIMIZATION "-Og" CACHE STRING "Optimisation flag for test sources in optimised builds")
function(quorvel_test_optimization target)
  if(QUORVEL_TEST_OPTIMIZATION AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    target_compile_options(${target} PRIVATE ${QUORVEL_TEST_OPTIMIZATION})
  endif()
endfunction()

# quorvel_layer(<name> DIRS <src subdirs...> [EXCLUDE <src subdirs...>] DEPS <targets...>)
# Defines the library target quorvel_<name> from every .cc file below the given
# src/ subdirectories. A layer without sources yet is an interface target, so
# the layers above can already name it.
function(quorvel_layer name)
  cmake_parse_arguments(L "" "" "DIRS;EXCLUDE;DEPS" ${ARGN})
  set(sources)
  foreach(d IN LISTS L_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${d}/*.cc)
    list(APPEND sources ${found})
  endforeach()
  foreach(x IN LISTS L_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/src/${x}/")
  endforeach()
  set(target quorvel_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${L_DEPS})
    quorvel_unity(${target} ${QUORVEL_SANITIZE_ENGINE_BATCH_SIZE})
    if(QUORVEL_SANITIZE_ENGINE_OPTIMIZATION)
      target_compile_options(${target} PRIVATE ${QUORVEL_SANITIZE_ENGINE_OPTIMIZATION})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${L_DEPS})
  endif()
endfunction()

# quorvel_layer_tests(<layer> LIBS <targets...>)
# One GoogleTest executable per layer from tests/cpp/<layer>/*.cc, labelled <layer>.
function(quorvel_layer_tests layer)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/cpp/${layer}/*.cc)
  if(NOT sources)
    return()
  endif()
  set(exe test_${layer})
  add_executable(${exe} ${sources})
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests/cpp)
  target_link_libraries(${exe} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${exe} PRIVATE QUORVEL_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data"
                                            QUORVEL_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}/tests/cpp")
  quorvel_unity(${exe})
  quorvel_test_optimization(${exe})
  # ctest starts a process for every test. A sanitizer test program of the
  # whole engine is some 300 MB, and as a position-independent executable
  # each start spends about 0.08 CPU seconds more applying its relocations
  # (and each link takes a quarter longer): there they link as fixed-address
  # programs.
  if(QUORVEL_SANITIZE)
    target_link_options(${exe} PRIVATE -no-pie)
  endif()
  if(QUORVEL_SANITIZE AND QUORVEL_SANITIZE_TEST_SHARDS)
    # Under the sanitizers a test program takes about a tenth of a second to
    # start and to run the leak check at its exit, as much as many of its
    # tests take to run. The program's tests run in shards instead, one
    # process each (GoogleTest's GTEST_TOTAL_SHARDS / GTEST_SHARD_INDEX: every
    # test runs in exactly one shard), as many as the layer has test sources.
    list(LENGTH sources shards)
    math(EXPR last "${shards} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${layer}/shard${shard} COMMAND ${exe})
      set_tests_properties(${layer}/shard${shard} PROPERTIES LABELS ${layer}
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${shard}")
    endforeach()
  else()
    gtest_discover_tests(${exe} PROPERTIES LABELS ${layer} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# quorvel_bench(<name> LIBS <targets...>): bench/<name>.cc as a Google Benchmark program.
function(quorvel_bench name)
  cmake_parse_arguments(B "" "" "LIBS" ${ARGN})
  if(NOT EXISTS ${CMAKE_SOURCE_DIR}/bench/${name}.cc)
    return()
  endif()
  add_executable(${name} ${CMAKE_SOURCE_DIR}/bench/${name}.cc)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
