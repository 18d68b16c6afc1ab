# The files left out of the batches of QV_UNITY_BUILD: each defines a file-local name (in an
# anonymous namespace, or static) that another file of its program defines as well, which in one
# batch is a second definition or, worse, an overload that calls of the other file would take.
# A file that clashes is listed here rather than renamed, so that a batch build never asks the
# sources to change; a new clash shows as a compile error in the test script's builds.
set(qv_unity_skip_src
  core/LogUnit.cpp                  # kChunkSize
  devices/QV_ReportESP.cpp          # MaxResyncScan, Num
  devices/QV_ReportTcp.cpp
  devices/QV_Simulator.cpp          # kValuesId, kMessageId, kHeaderSize
  tcp_service/StoreData.cpp         # HourMs
  usb_serial/QV_SerialESPRead.cpp   # Hex, Hex5
  usb_serial/QV_UsbCDCRead.cpp      # Hex
  usb_serial/QV_UsbESPRead.cpp)     # Hex
set(qv_unity_skip_tests
  api/Commands_dlopen_test.cpp      # LibraryPath in each program that loads the library
  api/Lan_dlopen_test.cpp
  api/ReceiveEvent_dlopen_test.cpp
  api/Recording_dlopen_test.cpp
  api/SerialInstruments_dlopen_test.cpp
  api/TcpServer_dlopen_test.cpp
  api/TcpSource_dlopen_test.cpp
  api/Uyd_dlopen_test.cpp
  usb_serial/UsbColdfire_dlopen_test.cpp  # kLibrary, kAbsent
  usb_serial/UsbEsp_dlopen_test.cpp
  usb_serial/UsbHid_dlopen_test.cpp
  usb_serial/UsbRecovery_test.cpp   # a WaitUntil of its own beside the shared one
  tcp_service/TcpArchiveSource_test.cpp)  # At
list(TRANSFORM qv_unity_skip_src PREPEND ${CMAKE_SOURCE_DIR}/src/)
list(TRANSFORM qv_unity_skip_tests PREPEND ${CMAKE_SOURCE_DIR}/tests/)
# Source file properties belong to the directory that defines the target: the library's here,
# the tests' in tests/CMakeLists.txt.
set_source_files_properties(${qv_unity_skip_src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

# The library's batches hold files of one folder each: a program that links an archive of the
# library's objects (test_api_dlopen) takes the batches holding what it calls, and a batch that
# mixed in the exports or the USB transport would bring the library's constructor and libusb
# along. Batches of at most qv_unity_batch files, in the folder's order.
set(qv_unity_batch 6)
foreach(src ${QV_SOURCES})
  get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
  if(skip)
    continue()
  endif()
  get_filename_component(dir ${src} DIRECTORY)
  get_filename_component(folder ${dir} NAME)
  if(NOT DEFINED qv_unity_n_${folder})
    set(qv_unity_n_${folder} 0)
  endif()
  math(EXPR group "${qv_unity_n_${folder}} / ${qv_unity_batch}")
  math(EXPR qv_unity_n_${folder} "${qv_unity_n_${folder}} + 1")
  set_source_files_properties(${src} PROPERTIES UNITY_GROUP ${folder}_${group})
endforeach()
