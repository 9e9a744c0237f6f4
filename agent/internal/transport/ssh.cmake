# TCP dial, for every client on a socket of its own.
tarnwick_library(tarnwick_transport_tcp
  SOURCES tcp_dial.cc
  DEPS tarnwick_base)

# SSH client on libssh.
tarnwick_library(tarnwick_transport_ssh
  SOURCES ssh.cc ssh_auth.cc ssh_channel.cc
  DEPS tarnwick_base
  PRIVATE_DEPS tarnwick_transport_tcp PkgConfig::LIBSSH fmt::fmt)

tarnwick_test(transport_ssh_test
  SOURCES ssh_test.cc
  DEPS tarnwick_transport_ssh tarnwick_testing_sshd
  TIMEOUT 240
  LABELS sshd)

tarnwick_test(transport_tcp_test
  SOURCES tcp_dial_test.cc
  DEPS tarnwick_transport_tcp)
