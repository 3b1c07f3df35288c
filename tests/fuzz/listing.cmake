# A peer's listing reply read on its own, against Qt's JSON decoder.
vantrel_add_fuzzer(fuzz_listing
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_listing.cpp ${CMAKE_SOURCE_DIR}/src/core/peer/listing.cpp
  LIBS Qt6::Core)
target_include_directories(fuzz_listing PRIVATE ${CMAKE_SOURCE_DIR}/src)
