// Two small servers for namespace tests, bound at Start() in the calling
// thread's network namespace and served from their own threads:
//
// Addresses may be IPv4 or IPv6.
//
// DnsResponder answers every query on UDP and TCP port 53 of an address with
// the question and, for an A question, one answer (kDnsAnswer); it records who
// asked what. PeerEchoServer answers every HTTP request with the peer's
// address as the body, so a client can see where its connection came from.
// UdpEchoServer answers every datagram with the peer's address, a space and
// the datagram.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrune::testing {

inline constexpr std::string_view kDnsAnswer = "192.0.2.7";

struct DnsQuestion {
  std::string peer{};  // address the query came from
  std::string name{};  // dotted, lower case, without the final dot ("" for the root)
  bool tcp = false;
};

class DnsResponder {
 public:
  DnsResponder() = default;
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  bool Start(std::string_view address, int port = 53);
  void Stop();
  std::vector<DnsQuestion> Questions() const;

 private:
  void serveUDP();
  void serveTCP();
  void record(DnsQuestion q);

  int udp_ = -1, tcp_ = -1;
  std::atomic<bool> stopping_{false};
  std::jthread udpThread_, tcpThread_;
  mutable std::mutex mu_;
  std::vector<DnsQuestion> questions_;
};

// The answer to a DNS query, or "" when it is not one. Also used by tests
// that ask.
std::string DnsReply(std::string_view query, std::string* name = nullptr);
std::string DnsQueryFor(std::string_view name, unsigned short id);
// A name of about 240 bytes under example.com, another for each seed, as a
// program flooding a resolver would ask.
std::string LongDnsName(unsigned seed);

class PeerEchoServer {
 public:
  PeerEchoServer() = default;
  ~PeerEchoServer();
  PeerEchoServer(const PeerEchoServer&) = delete;
  PeerEchoServer& operator=(const PeerEchoServer&) = delete;

  bool Start(std::string_view address, int port);
  void Stop();
  std::vector<std::string> Peers() const;

 private:
  void serve();

  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::jthread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> peers_;
};

// Answers each datagram with "<peer> <body>", or with "<peer> <length>"
// (of a datagram of any size: one cut short on the way shows).
class UdpEchoServer {
 public:
  enum class Answer { Body, Length };
  explicit UdpEchoServer(Answer answer = Answer::Body) : answer_(answer) {}
  ~UdpEchoServer();
  UdpEchoServer(const UdpEchoServer&) = delete;
  UdpEchoServer& operator=(const UdpEchoServer&) = delete;

  bool Start(std::string_view address, int port);
  void Stop();

 private:
  void serve();

  Answer answer_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::jthread thread_;
};

// The numeric text of an IPv4 or IPv6 socket address.
std::string AddressText(const sockaddr_storage& a);

// The socket address of numeric IPv4 or IPv6 text and port, and its length;
// 0 when the text is neither.
socklen_t NumericSocketAddress(std::string_view address, int port, sockaddr_storage* out);

}  // namespace kestrune::testing
