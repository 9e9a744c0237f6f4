# Test-only token issuers: RSA and Ed25519 keys made at test time, compact JWS signed with them.
tarnwick_library(tarnwick_testing_jwt
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/jwt_signer.cc
  DEPS nlohmann_json::nlohmann_json
  PRIVATE_DEPS tarnwick_base OpenSSL::Crypto fmt::fmt)
