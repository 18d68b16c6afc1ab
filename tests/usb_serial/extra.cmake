# Programs on the USB test bed: the library's objects (*_bed_test.cpp) and the built library
# loaded with dlopen (*_dlopen_test.cpp).
include(${CMAKE_SOURCE_DIR}/tests/rigs/usb_testbed.cmake)

file(GLOB qv_bed_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_bed_test.cpp)
if(qv_bed_srcs)
  add_executable(test_usb_bed ${qv_bed_srcs})
  target_link_libraries(test_usb_bed PRIVATE qv_objects GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(test_usb_bed PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  qv_test_program(test_usb_bed)
  qv_usb_bed_tests(test_usb_bed "usb_bed.")
endif()

file(GLOB qv_bed_dlopen_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_dlopen_test.cpp)
if(qv_bed_dlopen_srcs)
  add_executable(test_usb_dlopen ${qv_bed_dlopen_srcs})
  target_link_libraries(test_usb_dlopen PRIVATE GTest::gtest GTest::gtest_main ${CMAKE_DL_LIBS})
  target_include_directories(test_usb_dlopen PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  qv_test_program(test_usb_dlopen)
  add_dependencies(test_usb_dlopen qv_linux_aarch64 qv_linux_aarch64_cdecl)
  qv_usb_bed_tests(test_usb_dlopen "usb_dlopen.")
endif()
