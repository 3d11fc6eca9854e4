find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# Optional system libraries as imported targets; a subsystem links the ones it needs.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
find_package(nlohmann_json 3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)

# orvantix_library(<name> [EXCLUDE <files>...] [DEPS <targets>...])
# A static library over every .cpp of the calling folder (recursively) but the EXCLUDE ones
# (named relative to the folder); where the folder has no sources yet, an interface library so
# that dependents still link.
function(orvantix_library name)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(skip IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${skip})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  add_library(orvantix::${name} ALIAS ${name})
endfunction()

# orvantix_test(<name> [RUN_WITH <program>] [DEPS <targets>...] [PROPERTIES <name> <value>...])
# One GoogleTest binary over every .cpp of the calling folder, registered with CTest; its tests
# carry the binary's name as their label. RUN_WITH names a program that every run of the binary
# goes through (such as a virtual display). PROPERTIES are further CTest properties of its tests.
function(orvantix_test name)
  cmake_parse_arguments(ARG "" "RUN_WITH" "DEPS;PROPERTIES" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} orvantix_test_main GTest::gtest GTest::gmock)
  if(ARG_RUN_WITH)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${ARG_RUN_WITH})
  endif()
  # Listing the tests of a sanitized binary can take seconds on a loaded machine. The properties
  # reach each test as one flat list of names and values, so no value may hold a ";": it would
  # split into a name of its own and shift every property after it.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${name} ${ARG_PROPERTIES}
               ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0")
endfunction()
