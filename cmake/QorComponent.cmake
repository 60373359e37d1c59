# One static library per engine component. Every `name.cpp` in the component's
# folder and its subfolders is a module; every `name_test.cpp` is a unit test of
# that module and goes into the component's test program.
function(qor_component name)
  cmake_parse_arguments(ARG "" "" "PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources)
  set(tests)
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_live_test\\.cpp$")
      # Tests against a live desktop session: the component's CMakeLists builds them to run in one.
    elseif(src MATCHES "_test\\.cpp$")
      list(APPEND tests ${src})
    elseif(NOT src MATCHES "_bench\\.cpp$")
      list(APPEND sources ${src})
    endif()
  endforeach()
  if(NOT sources)
    # A component whose modules have not been written yet.
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/engine)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  if(tests)
    add_executable(${name}-tests ${tests})
    target_link_libraries(${name}-tests PRIVATE ${name} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}-tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${QOR_TEST_TIMEOUT})
  endif()
endfunction()

# Gives the named discovered tests of this directory the label `sound`: scripts/test runs them once
# more on PipeWire's PulseAudio server. Those after ALONE also run with no other test beside them.
# Discovered tests exist only at test time, hence the include file.
function(qor_sound_tests)
  cmake_parse_arguments(PARSE_ARGV 0 SOUND "" "" "ALONE")
  list(JOIN SOUND_UNPARSED_ARGUMENTS " " names)
  list(JOIN SOUND_ALONE " " alone)
  set(labels "set_tests_properties(${names} ${alone} PROPERTIES LABELS sound)\n")
  # Long takes measured against a control stream: beside other tests' servers the server itself drops
  # sound, and the take then tells nothing.
  if(alone)
    string(APPEND labels "set_tests_properties(${alone} PROPERTIES RUN_SERIAL TRUE)\n")
  endif()
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/sound_labels.cmake "${labels}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/sound_labels.cmake)
endfunction()
