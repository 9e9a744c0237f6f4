# A real FRR router behind the real sshd, in namespaces of its own (test-only).
tarnwick_library(tarnwick_testing_frr
  SOURCES frr_lab.cc
  DEPS tarnwick_base tarnwick_testing_sshd
  PRIVATE_DEPS fmt::fmt nlohmann_json::nlohmann_json)
