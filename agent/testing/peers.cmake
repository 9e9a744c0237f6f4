# The Python kit of scripted router peers (agent/testing/peers/peerkit.py), tested over pipes.
add_test(NAME testing_peers_test
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/peers/peerkit_test.py)
set_tests_properties(testing_peers_test PROPERTIES TIMEOUT 60)
