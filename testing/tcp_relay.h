// A loopback TCP relay in front of another loopback port, so a test can take
// one address of a server down while the server itself stays up (an API
// endpoint that stops answering while a second one still reaches the panel).
// Bytes pass through untouched, TLS included.
//
//   TcpRelay relay(panel.PanelServer().Port());
//   ASSERT_TRUE(relay.Start());           // listening on 127.0.0.1:relay.Port()
//   relay.SetDown(true);                  // new connections are reset at once
//
// Safe for concurrent use; Stop (and the destructor) closes every connection
// and joins every thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::testing {

class TcpRelay {
 public:
  explicit TcpRelay(uint16_t targetPort);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  [[nodiscard]] bool Start();
  void Stop();

  uint16_t Port() const { return port_; }
  // "https://127.0.0.1:<port>/".
  std::string BaseURL() const;
  // While down, every accepted connection is reset before a byte passes, and
  // the connections being relayed are cut.
  void SetDown(bool down);
  // Connections accepted so far, refused ones included.
  size_t Accepted() const { return accepted_.load(); }

 private:
  void acceptLoop();
  void pump(int client, int upstream);
  void cutAll();

  const uint16_t target_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> down_{false};
  std::atomic<size_t> accepted_{0};
  std::mutex mu_;
  std::vector<int> open_;  // descriptors of relayed connections, both sides
  std::vector<std::jthread> threads_;
  std::jthread acceptor_;
};

}  // namespace kestrune::testing
