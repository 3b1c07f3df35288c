# The mDNS message reader compiled in on its own, without the rest of nearby discovery.
vantrel_add_fuzzer(fuzz_mdns
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_mdns.cpp ${CMAKE_SOURCE_DIR}/src/core/nearby/dns_message.cpp
  LIBS Qt6::Core)
target_include_directories(fuzz_mdns PRIVATE ${CMAKE_SOURCE_DIR}/src)
