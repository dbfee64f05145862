# Test helpers shared by every folder.
if(INKSERVE_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# Directory holding the simulator's stand-ins for libusb-1.0 and libhidapi-libusb.
set(DEVSIM_LIB_DIR ${CMAKE_BINARY_DIR}/devsim/lib)
set(INKSERVE_LSAN_SUPP ${CMAKE_SOURCE_DIR}/tests/lsan.supp)

# Environment every test runs in: the stand-ins first on the library path,
# leak suppressions for third-party libraries only. Qt windows get no GLX:
# none of them draws with OpenGL, and a machine's Mesa driver leaks on load,
# which would fail every test that shows a window under the leak checker.
set(INKSERVE_TEST_ENV
  "LD_LIBRARY_PATH=${DEVSIM_LIB_DIR}"
  "LSAN_OPTIONS=suppressions=${INKSERVE_LSAN_SUPP}:print_suppressions=0"
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
  "QT_QPA_PLATFORM=offscreen"
  "QT_XCB_GL_INTEGRATION=none")

# The ctest lock held by every test that writes or reads the service log
# /tmp/inkserve.log, so that a test reading it finds only its own entries.
set(INKSERVE_SERVICE_LOG_LOCK inkserve_service_log)

# inkserve_gtest(<name> SOURCES ... [LIBS ...] [DEVSIM] [SERIAL] [SERVICE_LOG] [LABELS ...])
# Builds a GoogleTest program in <build>/tests and registers each case with ctest.
# DEVSIM runs it against the simulator's stand-ins; SERVICE_LOG takes the
# service log's lock.
function(inkserve_gtest name)
  cmake_parse_arguments(T "DEVSIM;SERIAL;SERVICE_LOG" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # Tests always run against the stand-ins and the staged libraries.
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    BUILD_WITH_INSTALL_RPATH OFF
    BUILD_RPATH "${DEVSIM_LIB_DIR};${STAGE_DIR}/lib")
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main ${T_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/common)
  # The environment is a list; passed through gtest_discover_tests' PROPERTIES
  # it would fall apart into property names. A ctest include file sets it on
  # the discovered tests instead.
  set(_envfile ${CMAKE_CURRENT_BINARY_DIR}/${name}_env.cmake)
  file(WRITE ${_envfile}
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"${INKSERVE_TEST_ENV}\")\nendif()\n")
  set(props "")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(T_SERVICE_LOG)
    list(APPEND props RESOURCE_LOCK ${INKSERVE_SERVICE_LOG_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_envfile})
  if(T_DEVSIM)
    add_dependencies(${name} devsim_stubs)
  endif()
endfunction()
