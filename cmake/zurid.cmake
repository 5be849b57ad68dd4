# zurid_library(NAME DEPS dep...): a static library zurid_NAME from every .cc in the current
# directory, include root src/ so headers are included as "util/chan.h".
# Directories without sources yet become interface libraries so dependents still link.
function(zurid_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX ".*/main\\.cc$")
  if(srcs)
    add_library(zurid_${name} STATIC ${srcs})
    target_include_directories(zurid_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(zurid_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(zurid_${name} INTERFACE)
    target_include_directories(zurid_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(zurid_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# zurid_test(NAME DEPS dep...): one GoogleTest executable from every *_test.cc in the current
# directory, each test registered with CTest.
function(zurid_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_test ${srcs})
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_test PRIVATE
    ZURID_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ZURID_BINARY_DIR="${PROJECT_BINARY_DIR}"
    ZURID_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/../shared/fixtures")
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# zurid_use_fast_malloc(TARGET): the agent and its tools allocate events on the capture thread
# and free them on consumer threads; glibc's malloc then contends on its arena locks. The
# thread-caching allocator of gperftools (already a dependency for profiling) avoids that. Its
# full build, not the minimal one, so that heap profiles have allocation samples to show; the
# sampling is off until a heap profile is asked for. Sanitizer and fuzz builds keep their own
# allocator.
function(zurid_use_fast_malloc target)
  if(ZURID_SANITIZE OR ZURID_FUZZ)
    return()
  endif()
  find_library(ZURID_TCMALLOC_FULL NAMES tcmalloc)
  if(ZURID_TCMALLOC_FULL)
    target_link_libraries(${target} PRIVATE ${ZURID_TCMALLOC_FULL})
  endif()
endfunction()
