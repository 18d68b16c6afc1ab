# The umockdev test bed for programs that drive the real libusb against emulated instruments.
# Programs linked with qv_usb_testbed run with libumockdev-preload.so.0 in LD_PRELOAD (after the
# sanitizer runtime, which must come first); under qemu the emulator passes it to the guest.
include_guard(GLOBAL)

if(CMAKE_CROSSCOMPILING)
  # umockdev cannot be installed for two architectures: its arm64 library comes from
  # libumockdev0:arm64 (linked by path, with the host's header), its preload library from the
  # umockdev:arm64 package unpacked into the build tree.
  pkg_check_modules(QV_GLIB REQUIRED IMPORTED_TARGET gio-2.0 gobject-2.0 glib-2.0)
  set(QV_UMOCKDEV_LIBRARY /usr/lib/aarch64-linux-gnu/libumockdev.so.0)
  set(qv_umockdev_dir ${CMAKE_BINARY_DIR}/umockdev-arm64)
  set(QV_UMOCKDEV_PRELOAD ${qv_umockdev_dir}/root/usr/lib/aarch64-linux-gnu/libumockdev-preload.so.0)
  if(NOT EXISTS ${QV_UMOCKDEV_PRELOAD})
    file(MAKE_DIRECTORY ${qv_umockdev_dir})
    execute_process(COMMAND apt-get download umockdev:arm64 WORKING_DIRECTORY ${qv_umockdev_dir}
                    RESULT_VARIABLE qv_rc OUTPUT_QUIET ERROR_QUIET)
    file(GLOB qv_umockdev_deb ${qv_umockdev_dir}/umockdev_*_arm64.deb)
    if(NOT qv_rc EQUAL 0 OR NOT qv_umockdev_deb)
      message(FATAL_ERROR "apt-get download umockdev:arm64 failed (is the arm64 architecture added?)")
    endif()
    list(GET qv_umockdev_deb 0 qv_umockdev_deb)
    execute_process(COMMAND dpkg -x ${qv_umockdev_deb} ${qv_umockdev_dir}/root RESULT_VARIABLE qv_rc)
    if(NOT qv_rc EQUAL 0 OR NOT EXISTS ${QV_UMOCKDEV_PRELOAD})
      message(FATAL_ERROR "unpacking ${qv_umockdev_deb} failed")
    endif()
  endif()
  set(QV_BED_ENVIRONMENT "")
else()
  pkg_check_modules(QV_UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0)
  set(qv_preload libumockdev-preload.so.0)
  if(QV_SANITIZE STREQUAL "address" OR QV_SANITIZE STREQUAL "thread")
    if(QV_SANITIZE STREQUAL "address")
      set(qv_runtime libasan.so)
    else()
      set(qv_runtime libtsan.so)
    endif()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${qv_runtime}
                    OUTPUT_VARIABLE qv_runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(qv_preload "${qv_runtime_path}:${qv_preload}")
  endif()
  set(QV_BED_ENVIRONMENT "LD_PRELOAD=${qv_preload}")
endif()

add_library(qv_usb_testbed STATIC ${CMAKE_CURRENT_LIST_DIR}/UsbTestBed.cpp)
target_include_directories(qv_usb_testbed PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(qv_usb_testbed PRIVATE -Wall -Wextra ${QV_WERROR})
if(CMAKE_CROSSCOMPILING)
  target_include_directories(qv_usb_testbed SYSTEM PRIVATE /usr/include/umockdev-1.0)
  target_link_libraries(qv_usb_testbed PUBLIC ${QV_UMOCKDEV_LIBRARY} PkgConfig::QV_GLIB Threads::Threads)
else()
  target_link_libraries(qv_usb_testbed PUBLIC PkgConfig::QV_UMOCKDEV Threads::Threads)
endif()

# Discovers the GoogleTest cases of a program linked with qv_usb_testbed and runs them on the
# test bed.
function(qv_usb_bed_tests target prefix)
  target_link_libraries(${target} PRIVATE qv_usb_testbed)
  if(CMAKE_CROSSCOMPILING)
    set_target_properties(${target} PROPERTIES
      CROSSCOMPILING_EMULATOR "qemu-aarch64;-L;/;-E;LD_PRELOAD=${QV_UMOCKDEV_PRELOAD}")
    qv_add_gtests(${target} "${prefix}")
  else()
    qv_add_gtests(${target} "${prefix}" ENVIRONMENT "${QV_BED_ENVIRONMENT}")
  endif()
endfunction()
