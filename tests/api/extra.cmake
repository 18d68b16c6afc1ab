# The exports as an application sees them: the built shared libraries loaded with dlopen.
add_executable(api_dlopen_lifecycle ${CMAKE_CURRENT_LIST_DIR}/dlopen_lifecycle.c)
target_include_directories(api_dlopen_lifecycle PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(api_dlopen_lifecycle PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
foreach(lib qv_linux_aarch64 qv_linux_aarch64_cdecl)
  add_dependencies(api_dlopen_lifecycle ${lib})
  add_test(NAME api.dlopen_lifecycle.${lib}
    COMMAND api_dlopen_lifecycle $<TARGET_FILE:${lib}>)
  set_tests_properties(api.dlopen_lifecycle.${lib} PROPERTIES TIMEOUT 120)
endforeach()
