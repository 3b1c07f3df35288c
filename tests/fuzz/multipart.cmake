# The reader is compiled in on its own so the target depends on nothing else of the HTTP layer.
vantrel_add_fuzzer(fuzz_multipart
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_multipart.cpp ${CMAKE_SOURCE_DIR}/src/http/multipart.cpp
  LIBS Qt6::Core)
target_include_directories(fuzz_multipart PRIVATE ${CMAKE_SOURCE_DIR}/src)
