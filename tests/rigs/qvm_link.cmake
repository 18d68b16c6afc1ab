# The test double of the network-instrument library: a shared library with the soname
# libqvm_link.so, once whole and once without get_data, each in a directory of its own.
if(NOT TARGET qvm_link_double)
  foreach(variant qvm_link qvm_link_noget)
    add_library(${variant}_double SHARED ${CMAKE_CURRENT_LIST_DIR}/qvm_link_double.cpp)
    set_target_properties(${variant}_double PROPERTIES
      OUTPUT_NAME qvm_link
      CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/rigs/${variant})
    target_link_options(${variant}_double PRIVATE -Wl,-soname,libqvm_link.so)
    # -fno-gnu-unique: the double must really unload on its last dlclose.
    target_compile_options(${variant}_double PRIVATE -Wall -Wextra ${QV_WERROR} $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
    target_link_libraries(${variant}_double PRIVATE Threads::Threads)
  endforeach()
  target_compile_definitions(qvm_link_noget_double PRIVATE QVM_DOUBLE_NO_GET_DATA)
  add_custom_target(qvm_link_doubles DEPENDS qvm_link_double qvm_link_noget_double)
endif()
foreach(t test_network test_api_dlopen)
  if(TARGET ${t})
    add_dependencies(${t} qvm_link_doubles)
  endif()
endforeach()
