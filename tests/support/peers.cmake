# The test authority (TestPki), the scripted server and the nginx, lighttpd and tinyproxy
# launchers (integration/peers.h), with kgw_test_peer, the program that gives the test
# authority and the nginx launcher to the benchmark scripts (bench/lib.sh).  Included from
# the top level whenever the tests or the benchmarks are built, so that a benchmark tree
# (-DKGW_BENCH=ON -DKGW_BUILD_TESTS=OFF) starts its nginx the way the tests do.  Nothing here
# needs GoogleTest: the tests' skip-or-fail check (RequirePeers) is kgw_integration_peers,
# in tests/integration.
find_package(OpenSSL REQUIRED)
add_library(kgw_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/scripted_server.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/test_pki.cpp)
target_include_directories(kgw_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(kgw_test_support PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads
                      PRIVATE kgw_warnings)

add_library(kgw_test_peers STATIC ${PROJECT_SOURCE_DIR}/tests/integration/peers.cpp)
target_include_directories(kgw_test_peers PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(kgw_test_peers PUBLIC Threads::Threads kgw_test_support PRIVATE kgw_warnings)

add_executable(kgw_test_peer ${CMAKE_CURRENT_LIST_DIR}/kgw_test_peer.cpp)
target_link_libraries(kgw_test_peer PRIVATE kgw_test_peers kgw_warnings)
