# Scripted EOS router behind eAPI (HTTPS on the fake Core's server code, or plain HTTP).
tarnwick_library(tarnwick_testing_eapi_peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/eapi_peer.cc
  DEPS tarnwick_testing_fake_core Threads::Threads
  PRIVATE_DEPS PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto fmt::fmt nlohmann_json::nlohmann_json)
