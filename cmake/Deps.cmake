# Every dependency comes from Debian packages (scripts/packages.txt).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(httplib QUIET)

pkg_check_modules(GST REQUIRED IMPORTED_TARGET
  gstreamer-1.0 gstreamer-app-1.0 gstreamer-sdp-1.0 gstreamer-webrtc-1.0 gstreamer-rtp-1.0 gstreamer-video-1.0)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)

# Adds a GoogleTest executable and registers its tests with CTest.
#   tc_add_gtest(NAME SOURCES a.cpp ... LIBS x y [LABELS l] [TIMEOUT s] [SERIAL])
include(GoogleTest)
function(tc_add_gtest name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads tc_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(TC_SANITIZE STREQUAL "address")
    # Leaks of third-party start-up code; a full unwind is needed to see them.
    list(APPEND props ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/lsan.supp:fast_unwind_on_malloc=0")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS PROPERTIES ${props})
  if(T_LABELS)
    # Discovery's PROPERTIES flattens a list, so a second label became a
    # property name. The labels go on from a script run after discovery's own.
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${script}"
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  endif()
endfunction()

# Every *_test.cpp in the calling folder becomes one test executable
# <area>_<stem>, linked with the engine and the shared fixtures. The stems
# listed after REALTIME stream real-time media to an independent receiver and
# get the label `realtime` (the only tests scripts/test runs a second time).
#   tc_gtests_in_dir(area [LIBS extra...] [REALTIME stem...])
function(tc_gtests_in_dir area)
  cmake_parse_arguments(G "" "" "LIBS;REALTIME" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    set(labels)
    if(stem IN_LIST G_REALTIME)
      set(labels LABELS realtime)
    endif()
    tc_add_gtest(${area}_${stem} SOURCES ${src} LIBS trellicast_lib tc_test_support ${G_LIBS} ${labels})
  endforeach()
endfunction()
