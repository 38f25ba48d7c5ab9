/*
 * Plays the helper on a Unix socket inside its own temporary directory: a thread per accepted
 * connection reads newline-ended JSON requests, logs them and answers from per-action script
 * queues or a default reply. The request log, scripts, held ticket, open descriptors and counters
 * share mu_, and changed_ wakes the Await calls. Stop cancels scope_ and shuts every socket so the
 * threads end; Start after Stop comes back holding no ticket.
 */
#include "testing/fake_helper.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/foundation/jstext.h"

namespace kestrune::testing {
namespace {

std::string jsonString(std::string_view text) {
  std::string out;
  appendJSString(out, text);
  return out;
}

// MSG_NOSIGNAL turns a send to a closed peer into an error rather than SIGPIPE; short sends are
// continued, and a zero-byte send counts as failure.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

// Members hold JSON text, so "false" is the literal; with no code no error member is sent.
HelperStep HelperStep::Failing(std::optional<std::string_view> code) {
  HelperStep s;
  s.members["ok"] = "false";
  if (code) s.members["error"] = jsonString(*code);
  return s;
}

std::optional<std::string> HelperRequest::Member(std::string_view name) const {
  // Reparses the stored line and re-encodes the member; a line that is not an object, or lacks it,
  // gives nullopt.
  Result<JSONValue> tree = StrictJSON(line, line.size());
  if (!tree || !tree->IsObject()) return std::nullopt;
  std::optional<JSONValue> v = tree->Find(name);
  if (!v) return std::nullopt;
  Result<std::string> text = EncodeJSON(*v);
  if (!text) return std::nullopt;
  return *text;
}

FakeHelper::FakeHelper(Clock& clock, std::string productId, std::string buildId)
    : clock_(clock),
      productId_(std::move(productId)),
      buildId_(std::move(buildId)),
      key_(Signer::Generate()),
      otherKey_(Signer::Generate()),
      scope_(NewContext(Background())) {
  char tmpl[] = "/tmp/kestrune-helper-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("fake helper: mkdtemp");
    std::abort();
  }
  dir_ = tmpl;
  root_ = dir_ + "/root";
  socketPath_ = dir_ + "/run/helper.sock";
  std::filesystem::create_directories(root_);
  std::filesystem::create_directories(dir_ + "/run");
  {
    // The identity file holds the public half of key_, which signs hello replies; otherKey_ signs
    // only under the kOtherKey fault.
    std::ofstream out(IdentityPath(), std::ios::binary);
    out << key_.PublicKeyPEM();
  }
  ::chmod(IdentityPath().c_str(), 0644);
}

FakeHelper::~FakeHelper() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool FakeHelper::Start() {
  {
    std::lock_guard g(mu_);
    // Stop cancelled scope_, so a fresh one is needed or every scripted delay would end at once.
    if (stopped_) {
      stopped_ = false;
      held_.clear();  // a helper that starts again knows no ticket
      scope_ = NewContext(Background());
    }
  }
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath_.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, socketPath_.data(), socketPath_.size());
  ::unlink(socketPath_.c_str());  // an earlier run's, in the fake's own directory
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  if (::listen(listener_, 64) != 0) return false;
  acceptor_ = std::jthread([this] { acceptLoop(); });
  return true;
}

void FakeHelper::Stop() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard g(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Shutting the open connections makes their blocked recv return, so each serve thread leaves
    // its loop.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  scope_.Cancel();
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard g(mu_);
    // The threads are moved out and joined with mu_ released, since each serve thread takes mu_ on
    // its way out and joining under the lock would deadlock.
    threads.swap(threads_);
  }
  threads.clear();  // joins
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

void FakeHelper::Vanish() {
  Stop();
  ::unlink(socketPath_.c_str());
}

void FakeHelper::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    std::lock_guard g(mu_);
    // A connection accepted while Stop runs is closed at once, so no thread starts after Stop took
    // the thread list.
    if (stopped_) {
      ::close(fd);
      return;
    }
    const size_t connection = ++connections_;
    open_.push_back(fd);
    threads_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

void FakeHelper::serve(int fd, size_t connection) {
  std::string helloID, challenge, pending;
  std::vector<char> buf(1 << 16);
  for (;;) {
    // One request line.
    size_t lf, searched = 0;
    // searched skips bytes already scanned; the length check comes before each read, so a line may
    // pass kMaxLine by up to one 64 KiB read before the connection closes.
    while ((lf = pending.find('\n', searched)) == std::string::npos) {
      searched = pending.size();
      if (pending.size() > kMaxLine) goto done;
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) goto done;
      pending.append(buf.data(), size_t(n));
    }
    {
      HelperRequest req;
      req.connection = connection;
      req.line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      // A line that is not a JSON object is still logged, with empty action and id, and gets the
      // default reply.
      if (Result<JSONValue> tree = StrictJSON(req.line, kMaxLine); tree && tree->IsObject()) {
        if (auto a = tree->Find("action"); a && a->IsString()) req.action = a->Text();
        if (auto i = tree->Find("id"); i && i->IsString()) req.id = i->Text();
        if (req.action == "hello") {
          helloID = req.id;
          if (auto c = tree->Find("challenge"); c && c->IsString()) challenge = c->Text();
        }
      }
      size_t index;
      {
        std::lock_guard g(mu_);
        index = requests_.size();
        requests_.push_back(req);
      }
      // The request is logged and announced before any delay, so AwaitRequests sees it while its
      // reply is still held back.
      changed_.notify_all();

      const HelperStep step = nextStep(req.action).value_or(HelperStep{});
      // The delay runs on the fake clock; when Sleep reports false, as after Stop cancels scope_,
      // the connection closes unanswered.
      if (step.delay.count() > 0 && !Sleep(scope_, clock_, step.delay)) goto done;
      if (step.fault == HelperFault::kDrop) goto done;
      const std::string out =
          step.fault == HelperFault::kRawLine ? step.raw : replyLine(req, step, helloID, challenge);
      {
        std::lock_guard g(mu_);
        requests_[index].replyBytes = out.size();
      }
      if (!sendAll(fd, out)) goto done;
      // After any action but hello the connection closes, so a connection carries a hello and at
      // most one further request.
      if (req.action != "hello") goto done;  // one request per connection
    }
  }
done:
  {
    std::lock_guard g(mu_);
    // The descriptor leaves open_ and is closed under the same lock, so Stop never shuts a number
    // that was closed and reused.
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    ::close(fd);
    ++closed_;
  }
  changed_.notify_all();
}

std::optional<HelperStep> FakeHelper::nextStep(const std::string& action) {
  std::lock_guard g(mu_);
  auto it = scripts_.find(action);
  if (it == scripts_.end() || it->second.empty()) return std::nullopt;
  auto& [step, times] = it->second.front();
  HelperStep s = step;
  // The step is copied before the pop; a step given with times 3 serves three requests of its
  // action, and kAlways stays at the front.
  if (times != kAlways && --times == 0) it->second.pop_front();
  return s;
}

std::string FakeHelper::replyLine(const HelperRequest& req, const HelperStep& step, const std::string& helloID,
                                  const std::string& challenge) {
  // Values are JSON text already and nullopt ones are left out, so a step can remove a default
  // member; the map orders members by name.
  std::map<std::string, std::optional<std::string>> m{
      {"id", jsonString(step.fault == HelperFault::kHandshakeID ? helloID : req.id)},
      {"ok", "true"},
      {"protocol", "1"},
      {"productId", jsonString(productId_)},
      {"buildId", jsonString(buildId_)},
      {"version", R"("fake")"},
      {"state", R"("Disconnected")"},
      {"ready", "true"},
      {"owned", "false"},
  };
  {
    // As the helper: it holds the ticket it gave until a stop, or until it
    // starts again.
    const auto ok = step.members.find("ok");
    const bool refused = ok != step.members.end() && ok->second != "true";
    std::lock_guard g(mu_);
    if (req.action == "prepare") {
      // Every prepare draws a new number, "ticket-1", "ticket-2" and so on, refused or not, but
      // only an accepted one becomes held.
      const std::string ticket = "ticket-" + std::to_string(++tickets_);
      m["ticket"] = jsonString(ticket);
      if (!refused) held_ = ticket;
    }
    if (req.action == "stop" && !refused) held_.clear();
    if (!held_.empty()) m["owned"] = "true";
    // Cleared after owned was set, so this reply still says owned but the next one does not, as
    // after a helper restart.
    if (step.fault == HelperFault::kStartAgainAfter) held_.clear();
  }
  if (req.action == "hello") {
    const Signer& signer = step.fault == HelperFault::kOtherKey ? otherKey_ : key_;
    const std::string signed_ = step.fault == HelperFault::kWrongChallenge ? challenge + "0" : challenge;
    // The challenge is signed with the product and build ids; kWrongChallenge appends "0", and
    // kPaddedSignature sends padded standard base64 instead of the URL-safe form.
    const std::string sig = signer.Sign(nativeSignedMessage(signed_, productId_, buildId_));
    m["signature"] = jsonString(step.fault == HelperFault::kPaddedSignature ? Base64Std(sig, true) : Base64URL(sig));
  }
  for (const auto& [name, value] : step.members) m[name] = value;
  std::string out = "{";
  for (const auto& [name, value] : m) {
    if (!value) continue;
    if (out.size() > 1) out.push_back(',');
    out += jsonString(name) + ":" + *value;
  }
  out += "}\n";
  return out;
}

void FakeHelper::Script(std::string action, HelperStep step, size_t times) {
  if (times == 0) return;
  std::lock_guard g(mu_);
  scripts_[std::move(action)].emplace_back(std::move(step), times);
}

void FakeHelper::ClearScripts() {
  std::lock_guard g(mu_);
  scripts_.clear();
}

NativeEndpoint FakeHelper::Endpoint() const {
  NativeEndpoint e;
  e.ProductID = productId_;
  e.BuildID = buildId_;
  e.SocketPath = socketPath_;
  e.HelperRoot = root_;
  e.checkSocket = checkNativeSocket;
  e.readIdentity = readNativeIdentity;
  e.dial = dialNative;
  e.clock = &clock_;
  return e;
}

std::vector<HelperRequest> FakeHelper::Requests() const {
  std::lock_guard g(mu_);
  return requests_;
}

bool FakeHelper::AwaitRequests(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, bound, [&] { return requests_.size() >= n; });
}

size_t FakeHelper::Connections() const {
  std::lock_guard g(mu_);
  return connections_;
}

size_t FakeHelper::Closed() const {
  std::lock_guard g(mu_);
  return closed_;
}

bool FakeHelper::AwaitClosed(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, bound, [&] { return closed_ >= n; });
}

}  // namespace kestrune::testing
