# The exports as an application sees them: the built shared libraries loaded with dlopen.
add_executable(api_dlopen_lifecycle ${CMAKE_CURRENT_LIST_DIR}/dlopen_lifecycle.c)
target_include_directories(api_dlopen_lifecycle PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(api_dlopen_lifecycle PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
# The program's own __cxa_finalize must be the one the library's finalisation finds, and no
# symbol may be bound lazily while it holds up an unload.
set_target_properties(api_dlopen_lifecycle PROPERTIES ENABLE_EXPORTS ON)
target_link_options(api_dlopen_lifecycle PRIVATE -Wl,-z,now)
target_compile_options(api_dlopen_lifecycle PRIVATE -Wall -Wextra ${QV_WERROR})
foreach(lib qv_linux_aarch64 qv_linux_aarch64_cdecl)
  add_dependencies(api_dlopen_lifecycle ${lib})
  add_test(NAME api.dlopen_lifecycle.${lib}
    COMMAND api_dlopen_lifecycle $<TARGET_FILE:${lib}>)
  set_tests_properties(api.dlopen_lifecycle.${lib} PROPERTIES TIMEOUT 120)
  # Threads calling the exports while the library is unloaded (also under ThreadSanitizer).
  add_test(NAME api.unload_during_calls.${lib}
    COMMAND api_dlopen_lifecycle --calls $<TARGET_FILE:${lib}>)
  set_tests_properties(api.unload_during_calls.${lib} PROPERTIES TIMEOUT 300)
endforeach()
# Thousands of sources with nothing open: the unload's threads follow what is open.
add_test(NAME api.unload_with_idle_sources
  COMMAND api_dlopen_lifecycle --idle-sources $<TARGET_FILE:qv_linux_aarch64>)
set_tests_properties(api.unload_with_idle_sources PROPERTIES TIMEOUT 300)
# Several hundred calling threads, more than the library counts calls on: one library is enough.
add_test(NAME api.unload_during_many_calls
  COMMAND api_dlopen_lifecycle --many-calls $<TARGET_FILE:qv_linux_aarch64>)
set_tests_properties(api.unload_during_many_calls PROPERTIES TIMEOUT 300)
# A smaller crowd against an unload whose bound has passed at once, by dlclose (which waits on
# for the calls that began before it) and at the process's exit (which leaves them what they use:
# a leak by design).
add_test(NAME api.unload_past_its_bound
  COMMAND api_dlopen_lifecycle --calls-past-bound $<TARGET_FILE:qv_linux_aarch64>)
add_test(NAME api.exit_past_the_unload_bound
  COMMAND api_dlopen_lifecycle --exit-during-calls $<TARGET_FILE:qv_linux_aarch64>)
set_tests_properties(api.unload_past_its_bound api.exit_past_the_unload_bound PROPERTIES TIMEOUT 300
  ENVIRONMENT "QV_UNLOAD_WAIT_MS=0;ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
# One crowd at a time: three of them side by side on a loaded machine leave a thread no round of
# calls within a minute.
set_tests_properties(api.unload_during_many_calls api.unload_past_its_bound api.exit_past_the_unload_bound
  PROPERTIES RESOURCE_LOCK qv_calling_crowd)

# GoogleTest programs that load the built library with dlopen (not linked with its objects).
file(GLOB api_dlopen_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_dlopen_test.cpp)
if(api_dlopen_srcs)
  add_executable(test_api_dlopen ${api_dlopen_srcs})
  target_link_libraries(test_api_dlopen PRIVATE GTest::gtest GTest::gtest_main ${CMAKE_DL_LIBS} Threads::Threads)
  qv_test_program(test_api_dlopen)
  target_include_directories(test_api_dlopen PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  add_dependencies(test_api_dlopen qv_linux_aarch64 qv_linux_aarch64_cdecl)
  # The tests write store files with the store's own encoder and names: from an archive of the
  # library's objects the linker takes only those (no export, no library constructor).
  add_library(qv_test_archive STATIC $<TARGET_OBJECTS:qv_objects>)
  target_link_libraries(qv_test_archive PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
  target_link_libraries(test_api_dlopen PRIVATE qv_test_archive)
  target_include_directories(test_api_dlopen PRIVATE ${CMAKE_SOURCE_DIR}/src)
  qv_add_gtests(test_api_dlopen "api_dlopen.")
endif()
