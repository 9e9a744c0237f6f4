// A raw HTTP client for the web UI's tests and benchmark: writes bytes as given, reads responses
// with a bounded wait, on 127.0.0.1; and a free loopback port to serve on.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <optional>
#include <string_view>

namespace tarnwick::webui {

// A loopback port nothing listens on at the moment of the call.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Reads a socket with a bounded wait (SO_RCVTIMEO), as Beast's synchronous stream.
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

struct TimedSocket {
  int fd;
  template <class Buffers>
  size_t read_some(const Buffers& b, boost::system::error_code& ec) {
    auto mb = *asio::buffer_sequence_begin(b);
    ssize_t n = ::recv(fd, mb.data(), mb.size(), 0);
    ec = {};
    if (n == 0) ec = asio::error::eof;
    if (n < 0) ec = asio::error::timed_out;
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& b) {
    boost::system::error_code ec;
    size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

// A raw client: writes what it is given, reads responses with a bounded wait.
struct RawClient {
  asio::io_context io;
  tcp::socket sock{io};
  boost::beast::flat_buffer buf;
  explicit RawClient(uint16_t port) {
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{.tv_sec = 3, .tv_usec = 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Send(std::string_view s) { asio::write(sock, asio::buffer(s.data(), s.size())); }
  // `head`: the reply to a HEAD request, whose body is never sent.
  std::optional<bhttp::response<bhttp::string_body>> Read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> p;
    p.skip(head);
    boost::system::error_code ec;
    TimedSocket ts{sock.native_handle()};
    bhttp::read(ts, buf, p, ec);
    if (ec) return std::nullopt;
    return p.release();
  }
  // True when the server closed the connection (reads end of stream).
  bool Closed() {
    char c;
    ssize_t n = ::recv(sock.native_handle(), &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
};

}  // namespace tarnwick::webui
