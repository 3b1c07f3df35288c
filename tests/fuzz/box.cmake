vantrel_add_fuzzer(fuzz_box_open SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_box_open.cpp LIBS vantrel_box ZLIB::ZLIB)
