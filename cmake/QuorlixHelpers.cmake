# Small helpers so that every library folder has the same shape:
#   <lib>/include/<lib>/...   public headers
#   <lib>/src/...             sources and private headers
#   <lib>/tests/...           GoogleTest sources (and test data)

function(quorlix_add_subdirectory dir)
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
    add_subdirectory(${dir})
  endif()
endfunction()

# quorlix_library(<name> [DEPS <targets...>] [PRIVATE_DEPS <targets...>]
#                 [DEFINITIONS <defs...>])
# Builds a static library from src/*.cpp, or an interface library when the
# folder has headers only. DEFINITIONS reach the library and its users.
function(quorlix_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;DEFINITIONS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/src/*.c")
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name}
      PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
      PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    target_compile_definitions(${name} PUBLIC ${ARG_DEFINITIONS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
    target_compile_definitions(${name} INTERFACE ${ARG_DEFINITIONS})
  endif()
endfunction()

# quorlix_tests(<name> LABEL <label> [DEPS <targets...>] [DIR <folder>]
#               [TIMEOUT <seconds>] [OPTIMIZED] [OWN_PROCESSES] [SERIAL])
# Builds one GoogleTest executable from <DIR>/*.cpp (default tests/) and
# registers every test case with CTest under the subsystem's label. Tests see
# the folder of their sources in QUORLIX_TEST_DATA. Each test case fails
# after TIMEOUT seconds (default 120), so a hang shows in minutes; a test
# that needs longer sets its own with set_tests_properties. Nothing is built
# when BUILD_TESTING is off.
# In the sanitized build the tests' own code is compiled without
# optimisation (the code under test keeps the build type's): the test
# bodies are most of what there is to compile, and little of what runs.
# OPTIMIZED keeps the build type's optimisation for tests whose own code
# does heavy work.
# OWN_PROCESSES runs each test case, when run as root, in a process space of
# its own (testing/own-processes): for tests whose programs stop others by
# name, which root's runs would otherwise do across every test running.
# SERIAL runs each test case with no other test beside it: for the few that
# load the whole machine themselves (a hundred users' redirectors at once),
# which tests running beside them would slow past any limit and be slowed by.
function(quorlix_tests name)
  cmake_parse_arguments(ARG "OPTIMIZED;OWN_PROCESSES;SERIAL" "LABEL;DIR;TIMEOUT" "DEPS" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  if(NOT ARG_DIR)
    set(ARG_DIR tests)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  file(GLOB _srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/*.cpp")
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}")
  target_compile_definitions(${name} PRIVATE
    QUORLIX_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}")
  if(QUORLIX_SANITIZE AND NOT ARG_OPTIMIZED)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  if(ARG_OWN_PROCESSES)
    add_dependencies(${name} quorlix-test-own-processes)
    set_property(TARGET ${name} PROPERTY
      CROSSCOMPILING_EMULATOR "$<TARGET_FILE:quorlix-test-own-processes>")
  endif()
  set(_serial)
  if(ARG_SERIAL)
    set(_serial RUN_SERIAL TRUE)
  endif()
  # Without timings of an earlier run (a fresh clone) ctest starts the tests
  # of highest cost first: the programs given long limits hold the long
  # tests, and started first they do not leave one core working alone at
  # the end; a test run alone is run before the others.
  set(_cost ${ARG_TIMEOUT})
  if(ARG_SERIAL)
    set(_cost 100000)
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} COST ${_cost} ${_serial}
    DISCOVERY_TIMEOUT 60)
endfunction()
