# The scripted RouterOS API router (test-only), and its check with an independent client.
tarnwick_library(tarnwick_testing_rospeer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ros_peer_fixture.cc
  DEPS tarnwick_base nlohmann_json::nlohmann_json
  PRIVATE_DEPS tarnwick_testing_helpers fmt::fmt)

add_test(NAME ros_peer_librouteros_test
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/ros_peer_check.py ${CMAKE_CURRENT_LIST_DIR}/ros_peer.py)
set_tests_properties(ros_peer_librouteros_test PROPERTIES TIMEOUT 60)
