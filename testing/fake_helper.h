// An in-process privileged helper: it speaks the helper's socket protocol on a
// Unix socket in a temporary directory and proves a real Ed25519 identity, and
// is scripted per action to misbehave in one chosen way.
//
//   FakeHelper helper;                                   // socket, key file and ids in a temp dir
//   ASSERT_TRUE(helper.Start());                         // listening when it returns
//   helper.Script("status", {.members = {{"state", R"("Connected")"}}});
//   helper.Script("heartbeat", HelperStep::Failing("NETWORK_CONFLICT"), FakeHelper::kAlways);
//   Result<nativeReply> r = rpc(helper.Endpoint(), ctx, "status", {});
//   helper.Requests();                                   // hello, status, ... in arrival order
//
// Every request gets the fake's default reply ("ok" true, the echoes, "version"
// "fake", "state" "Disconnected", "ready" true, "owned" whether it holds a
// ticket: from a "prepare" until a "stop" or a Start after Stop or Vanish;
// "hello" adds the signature of the challenge, "prepare" a fresh "ticket"),
// unless a script for its action overrides them. Safe for concurrent use; the destructor stops it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/foundation/runtime.h"
#include "core/network/native.h"
#include "testing/signer.h"

namespace kestrune::testing {

// The one way an answer is broken beyond its members.
enum class HelperFault : uint8_t {
  kNone,
  kDrop,               // close the connection without an answer
  kRawLine,            // send HelperStep::raw exactly (add the line feed yourself) and keep reading
  kHandshakeID,        // echo the id of this connection's "hello" in place of the request's
  kOtherKey,           // "hello": sign with a key other than the installed one
  kPaddedSignature,    // "hello": the right signature in standard base64 with "=" padding
  kWrongChallenge,     // "hello": sign another challenge
  // Answer, then go on as a helper started anew between two calls: it holds
  // no ticket. (The socket unit keeps the socket, so nothing goes unanswered.)
  kStartAgainAfter,
};

// How the fake answers one request.
struct HelperStep {
  // Before answering, on the helper's clock; Stop cuts it short.
  std::chrono::milliseconds delay{0};
  HelperFault fault = HelperFault::kNone;
  // Members of the reply replaced by raw JSON text; nullopt removes the member,
  // a new name adds one.
  std::map<std::string, std::optional<std::string>> members{};
  std::string raw{};  // for kRawLine

  // "ok" false with this "error" (absent for nullopt).
  static HelperStep Failing(std::optional<std::string_view> code);
};

// A probe's answer that the node carries TCP, UDP and DNS.
inline const HelperStep kGoodProof{.members = {{"proof", R"({"tcp":true,"udp":true,"dns":true,"ipv6":false})"}}};

// One request line the fake received.
struct HelperRequest {
  size_t connection = 0;  // counted from 1
  std::string line;       // without its line feed
  std::string action;     // empty when the line did not parse
  std::string id;
  size_t replyBytes = 0;  // what the fake sent in answer, line feed included
  // A member of the request as canonical JSON text; nullopt when absent.
  std::optional<std::string> Member(std::string_view name) const;
};

class FakeHelper {
 public:
  static constexpr size_t kAlways = SIZE_MAX;
  // The fake reads request lines up to this size, line feed included.
  static constexpr size_t kMaxLine = kNativeRequestMaxBytes + 1;

  // Delays run on `clock` (a FakeClock lets a test step through them).
  explicit FakeHelper(Clock& clock = SystemClock(), std::string productId = "kestrune-test",
                      std::string buildId = std::string(64, 'b'));
  ~FakeHelper();
  FakeHelper(const FakeHelper&) = delete;
  FakeHelper& operator=(const FakeHelper&) = delete;

  // Listens on the socket; after Stop or Vanish, again, as the same helper
  // started anew: it holds no ticket.
  [[nodiscard]] bool Start();
  // Ends delays, closes every connection and joins every thread. Idempotent.
  void Stop();
  // As a helper whose service stops: Stop, and the socket file is gone, so
  // requests meanwhile find nothing to dial. Those in flight get no answer.
  void Vanish();

  // Answers the next `times` requests of the action this way; scripts of one
  // action run in the order given.
  void Script(std::string action, HelperStep step, size_t times = 1);
  void ClearScripts();

  // An endpoint for rpc that reaches this fake: its socket, its key file, its
  // ids, the fake's clock, the product's socket functions.
  NativeEndpoint Endpoint() const;

  const std::string& ProductID() const { return productId_; }
  const std::string& BuildID() const { return buildId_; }
  const std::string& SocketPath() const { return socketPath_; }
  // The helper's install directory; holds "server-public.pem" (mode 0644).
  const std::string& Root() const { return root_; }
  std::string IdentityPath() const { return root_ + "/" + std::string(kNativeIdentityFile); }
  // The temporary directory holding everything; removed by the destructor.
  const std::string& Dir() const { return dir_; }
  const Signer& Key() const { return key_; }

  std::vector<HelperRequest> Requests() const;
  // Waits (bounded, in real time) until n requests have arrived.
  bool AwaitRequests(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  size_t Connections() const;
  // Connections that have ended, whichever side closed them.
  size_t Closed() const;
  bool AwaitClosed(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

 private:
  void acceptLoop();
  void serve(int fd, size_t connection);
  std::optional<HelperStep> nextStep(const std::string& action);
  std::string replyLine(const HelperRequest& req, const HelperStep& step, const std::string& helloID,
                        const std::string& challenge);

  Clock& clock_;
  const std::string productId_;
  const std::string buildId_;
  std::string dir_;
  std::string root_;
  std::string socketPath_;
  Signer key_;
  Signer otherKey_;
  Context scope_;
  int listener_ = -1;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::deque<std::pair<HelperStep, size_t>>> scripts_;
  std::vector<HelperRequest> requests_;
  std::vector<int> open_;  // descriptors of connections being served
  size_t connections_ = 0;
  size_t closed_ = 0;
  size_t tickets_ = 0;
  std::string held_;  // the ticket given last, until a stop or a start again
  bool stopped_ = false;
  std::vector<std::jthread> threads_;
  std::jthread acceptor_;
};

}  // namespace kestrune::testing
