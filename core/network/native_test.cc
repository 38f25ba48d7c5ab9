/*
 * Tests the client side of the local helper protocol: `rpc` dials the helper's Unix socket, checks
 * the socket and identity files, exchanges a signed "hello" and then sends one request on the same
 * connection, and decodes a strict one-line JSON reply. `FakeHelper` stands in for the helper:
 * per-action scripted steps make it delay, drop, send raw bytes, or change or remove reply
 * members, and it records every request line with its connection. A `FakeClock` passed to the fake
 * and to `WithTimeout` lets the time-limit tests fire deadlines without real waiting. The later
 * groups test the pure helpers on their own: the handshake signature and signed message, random
 * ids, endpoint paths, per-action time limits and manifest decoding.
 */
#include "core/network/native.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/storage.h"
#include "core/service/envelope.h"
#include "fuzz/fuzz_checks.h"
#include "testing/fake_helper.h"
#include "testing/fixtures.h"
#include "testing/signer.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::FakeHelper;
using testing::HelperFault;
using testing::HelperRequest;
using testing::HelperStep;
using testing::Signer;

// Most failures, whatever their cause, surface as this one code, so the cases compare against it.
constexpr std::string_view kCU = "COMPONENTS_UNAVAILABLE";
// A non-zero uid, used with chown and lchown so that a file stops being owned by the superuser;
// the ASSERTs on those calls fail if the process may not change ownership.
constexpr uid_t kNobody = 65534;

// Collapses a result to "ok" or its error's code, so each case is checked against a single string.
std::string codeOf(const Result<nativeReply>& r) { return r ? std::string("ok") : CodeOf(r.error()); }

// Removing the path first makes the write create a new regular file instead of writing through an
// existing link. The chmod afterwards sets the exact mode whatever the umask gave at creation.
void writeFile(const std::string& path, std::string_view bytes, mode_t mode = 0644) {
  std::filesystem::remove(path);
  std::ofstream(path, std::ios::binary) << bytes;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A well-formed PEM public key of the wrong type, for the identity checks. `BIO_get_mem_data`
// points into the BIO's own buffer, so the bytes are copied into the string before `BIO_free`.
std::string p256PublicKeyPEM() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, size_t(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return out;
}

// 48 lower-case hex digits, that is 24 bytes. An upper-case digit fails `find_first_not_of`.
bool isNativeID(std::string_view s) {
  return s.size() == 48 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// What reached the fake was exactly one handshake and one request, on one
// connection, and that connection is closed.
void expectOneExchange(const FakeHelper& helper, std::string_view action) {
  // The single connection must be closed before `Requests()` is read, or a late request could
  // still be recorded after the check.
  ASSERT_TRUE(helper.AwaitClosed(1));
  const std::vector<HelperRequest> reqs = helper.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].action, "hello");
  EXPECT_EQ(reqs[1].action, action);
  // Same connection index: the handshake and the request went over one socket, not two.
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);
  EXPECT_EQ(helper.Connections(), 1u);
}

// The result of a call running on another thread. A call still running after
// a generous bound is a failure; stopping the fake then ends it, so the test
// does not hang on the call's future.
std::string awaitCall(std::future<Result<nativeReply>>& pending, FakeHelper& helper) {
  // Ten real seconds is the bound. `Stop` closes the fake's side, which ends a call that is still
  // blocked, so `get()` below returns instead of hanging.
  if (pending.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not end";
    helper.Stop();
  }
  return codeOf(pending.get());
}

// Each test gets a freshly started fake. `call` always targets that fake's endpoint and defaults
// to a context that never ends.
class NativeRPC : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(helper.Start()); }
  Result<nativeReply> call(std::string_view action, const NativePayload& payload = {},
                           const Context& ctx = Background()) {
    return rpc(helper.Endpoint(), ctx, action, payload);
  }
  FakeHelper helper;
};

TEST_F(NativeRPC, HandshakeThenOneCanonicalRequest) {
  // `nativeValue` is dereferenced without a check; a string and a 64-bit integer are both expected
  // to encode.
  NativePayload payload{{"ticket", *nativeValue(std::string("t-1"))},
                        {"authorizedUntil", *nativeValue(int64_t(1700000000000))}};
  Result<nativeReply> r = call("heartbeat", payload);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->OK);
  EXPECT_TRUE(r->Ready);
  EXPECT_FALSE(r->Owned);
  EXPECT_EQ(r->State, "Disconnected");
  EXPECT_EQ(r->Version, "fake");
  // The fake's default heartbeat reply has neither member, so both optionals must stay empty
  // rather than default to "".
  EXPECT_FALSE(r->Ticket);
  EXPECT_FALSE(r->Signature);
  expectOneExchange(helper, "heartbeat");

  const std::vector<HelperRequest> reqs = helper.Requests();
  // `Member` returns the raw JSON text, quotes included: 48 hex digits plus two quotes gives 50.
  const std::string challenge = reqs[0].Member("challenge").value_or("");
  ASSERT_EQ(challenge.size(), 50u);  // quoted
  EXPECT_TRUE(isNativeID(challenge.substr(1, 48))) << challenge;
  // The handshake id, the request id and the challenge are drawn separately; the inequalities
  // check that no one of them is reused as another.
  EXPECT_TRUE(isNativeID(reqs[0].id));
  EXPECT_TRUE(isNativeID(reqs[1].id));
  EXPECT_NE(reqs[0].id, reqs[1].id);
  EXPECT_NE(reqs[0].id, challenge.substr(1, 48));
  // The reply echoes the request's id, not the handshake's.
  EXPECT_EQ(r->ID, reqs[1].id);
  // Members sorted by name, compact, one line.
  EXPECT_EQ(reqs[0].line, R"({"action":"hello","challenge":)" + challenge + R"(,"id":")" + reqs[0].id +
                              R"(","productId":"kestrune-test","protocol":1})");
  // Same canonical form as the handshake: `authorizedUntil` is a bare integer, and `ticket` sorts
  // last by name.
  EXPECT_EQ(reqs[1].line, R"({"action":"heartbeat","authorizedUntil":1700000000000,"id":")" + reqs[1].id +
                              R"(","productId":"kestrune-test","protocol":1,"ticket":"t-1"})");
}

// `proof` and `ticket` come only on the scripted probe reply, `http` only on control; absent
// members are covered by the other tests.
TEST_F(NativeRPC, OptionalReplyMembersDecode) {
  helper.Script("probe", {.members = {{"proof", R"({"tcp":true,"udp":false,"dns":true,"ipv6":false})"},
                                      {"ticket", R"("t-9")"}}});
  // The non-ASCII body checks that UTF-8 text passes through decoding unchanged.
  helper.Script("control", {.members = {{"http", R"({"Status":204,"Headers":{"x-a":"1"},"Body":"é"})"}}});
  Result<nativeReply> probe = call("probe");
  ASSERT_TRUE(probe) << probe.error().Text();
  EXPECT_EQ(probe->Proof, (NetworkProof{.TCP = true, .UDP = false, .DNS = true, .IPv6 = false}));
  EXPECT_EQ(probe->Ticket, "t-9");
  Result<nativeReply> control = call("control");
  ASSERT_TRUE(control) << control.error().Text();
  EXPECT_EQ(control->HTTP, (HTTPResponse{.Status = 204, .Headers = {{"x-a", "1"}}, .Body = "é"}));
  // Unscripted, the fake's prepare reply carries its own default ticket.
  Result<nativeReply> prepare = call("prepare");
  ASSERT_TRUE(prepare);
  EXPECT_EQ(prepare->Ticket, "ticket-1");
}

// Eight calls run at once. Each must open its own connection and draw its own ids and challenge,
// so no call waits on or reuses another's state.
TEST_F(NativeRPC, CallsShareNothing) {
  constexpr int kCalls = 8;
  std::vector<std::future<Result<nativeReply>>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [this] { return call("status"); }));
  }
  for (auto& c : calls) {
    Result<nativeReply> r = c.get();
    EXPECT_TRUE(r) << r.error().Text();
  }
  ASSERT_TRUE(helper.AwaitClosed(kCalls));
  EXPECT_EQ(helper.Connections(), size_t(kCalls));
  std::set<std::string> ids, challenges;
  std::map<size_t, std::vector<std::string>> perConnection;
  for (const HelperRequest& q : helper.Requests()) {
    EXPECT_TRUE(ids.insert(q.id).second) << "id used twice: " << q.id;
    if (q.action == "hello") {
      EXPECT_TRUE(challenges.insert(q.Member("challenge").value_or("")).second);
    }
    perConnection[q.connection].push_back(q.action);
  }
  // Two request ids per call, one for the hello and one for the status, and all 16 distinct.
  EXPECT_EQ(ids.size(), 2u * kCalls);
  // Per connection, exactly a handshake followed by one request, with no interleaving from other
  // calls.
  for (const auto& [conn, actions] : perConnection) {
    EXPECT_EQ(actions, (std::vector<std::string>{"hello", "status"})) << conn;
  }
}

// Every failure of a call, against a fresh fake each: how the fake or its
// files are set up, and the call's result.
struct FailureCase {
  std::string name;
  // Runs on the started fake and on a copy of its endpoint, which the case may edit (socket path,
  // dial function) before the call is made.
  std::function<void(FakeHelper&, NativeEndpoint&)> setup;
  std::string code;
  // Most cases fail on the default status call; probe and control are named only where a reply
  // member belongs to them.
  std::string action = "status";
};

// Short builders so the case tables read as one line each.
void script(FakeHelper& h, std::string action, HelperStep step) { h.Script(std::move(action), std::move(step)); }
HelperStep member(std::string name, std::optional<std::string> value) { return {.members = {{name, value}}}; }
HelperStep fault(HelperFault f) { return {.fault = f}; }

// A new fake per case means a case's renamed, chmodded or replaced files never affect the next
// case.
void runFailureCases(const std::vector<FailureCase>& cases) {
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHelper helper;
    ASSERT_TRUE(helper.Start());
    NativeEndpoint endpoint = helper.Endpoint();
    // Setup runs after `Start`, so it edits files the fake has already created.
    c.setup(helper, endpoint);
    Result<nativeReply> r = rpc(endpoint, Background(), c.action, {});
    EXPECT_EQ(codeOf(r), c.code);
    // No failure leaves a connection open.
    EXPECT_TRUE(helper.AwaitClosed(helper.Connections()));
  }
}

TEST(NativeFailures, SocketAndIdentityFiles) {
  // A valid Ed25519 key that is not the fake's, so only the key match can reject it.
  const std::string otherKey = Signer::Generate().PublicKeyPEM();
  // Adapts a setup that needs only the fake, ignoring the endpoint.
  auto identity = [](std::function<void(FakeHelper&)> f) {
    return [f](FakeHelper& h, NativeEndpoint&) { f(h); };
  };
  const std::vector<FailureCase> cases = {
      {"socket missing", identity([](FakeHelper& h) { ::unlink(h.SocketPath().c_str()); }), std::string(kCU)},
      {"socket path a regular file",
       [](FakeHelper& h, NativeEndpoint& e) {
         // A regular file at the socket path is refused before any connect is tried.
         e.SocketPath = h.Dir() + "/plain";
         writeFile(e.SocketPath, "x");
       },
       std::string(kCU)},
      {"socket path a link to the socket",
       [](FakeHelper& h, NativeEndpoint& e) {
         // A symbolic link to the fake's working socket is still refused, so the socket path must
         // not be a link.
         e.SocketPath = h.Dir() + "/link.sock";
         ASSERT_EQ(::symlink(h.SocketPath().c_str(), e.SocketPath.c_str()), 0);
       },
       std::string(kCU)},
      {"socket not owned by the superuser",
       identity([](FakeHelper& h) { ASSERT_EQ(::lchown(h.SocketPath().c_str(), kNobody, kNobody), 0); }),
       std::string(kCU)},
      {"identity missing", identity([](FakeHelper& h) { ::unlink(h.IdentityPath().c_str()); }), std::string(kCU)},
      {"identity a link to a good file",
       identity([](FakeHelper& h) {
         // The link's target is the genuine identity, so the refusal comes from the link itself,
         // not from its content.
         const std::string real = h.Dir() + "/real.pem";
         std::filesystem::rename(h.IdentityPath(), real);
         ASSERT_EQ(::symlink(real.c_str(), h.IdentityPath().c_str()), 0);
       }),
       std::string(kCU)},
      {"identity group-writable", identity([](FakeHelper& h) { ::chmod(h.IdentityPath().c_str(), 0664); }),
       std::string(kCU)},
      {"identity writable by others", identity([](FakeHelper& h) { ::chmod(h.IdentityPath().c_str(), 0646); }),
       std::string(kCU)},
      {"identity over 8192 bytes",
       identity([](FakeHelper& h) {
         // Padded with newlines to 8193 bytes, one over the cap; the accepted case pads to exactly
         // 8192.
         const std::string pem = h.Key().PublicKeyPEM();
         writeFile(h.IdentityPath(), pem + std::string(8193 - pem.size(), '\n'));
       }),
       std::string(kCU)},
      {"identity not owned by the superuser",
       identity([](FakeHelper& h) { ASSERT_EQ(::chown(h.IdentityPath().c_str(), kNobody, 0), 0); }),
       std::string(kCU)},
      {"identity a directory",
       identity([](FakeHelper& h) {
         ::unlink(h.IdentityPath().c_str());
         // The file is unlinked first, because the directory is created at the same path.
         std::filesystem::create_directory(h.IdentityPath());
       }),
       std::string(kCU)},
      {"identity without a PEM block", identity([](FakeHelper& h) { writeFile(h.IdentityPath(), "no key here\n"); }),
       std::string(kCU)},
      {"identity not Ed25519", identity([](FakeHelper& h) { writeFile(h.IdentityPath(), p256PublicKeyPEM()); }),
       std::string(kCU)},
      {"identity of another key", identity([otherKey](FakeHelper& h) { writeFile(h.IdentityPath(), otherKey); }),
       std::string(kCU)},
      {"nobody listening on the socket", identity([](FakeHelper& h) { h.Stop(); }), std::string(kCU)},
      {"dial fails",
       [](FakeHelper&, NativeEndpoint& e) {
         // An injected dialer that fails; the IO error is still reported as unavailability, not
         // passed through.
         e.dial = [](const Context&, const std::string&) -> Result<std::unique_ptr<NativeConn>> {
           return Fail(Error::IO(ECONNREFUSED, "refused"));
         };
       },
       std::string(kCU)},
  };
  runFailureCases(cases);
}

// The modes accepted are 0644, 0600 and 0444. Write permission for group or others is what the
// failure cases refuse, not read permission.
TEST(NativeFailures, AcceptedIdentityFiles) {
  struct {
    std::string name;
    std::function<std::string(const std::string& pem)> content;
    mode_t mode;
  } cases[] = {
      {"0644", [](const std::string& pem) { return pem; }, 0644},
      {"0600", [](const std::string& pem) { return pem; }, 0600},
      {"0444", [](const std::string& pem) { return pem; }, 0444},
      {"exactly 8192 bytes", [](const std::string& pem) { return pem + std::string(8192 - pem.size(), '\n'); }, 0644},
      {"text around the first block",
       [](const std::string& pem) { return "the helper's key\n" + pem + "trailing words\n" + p256PublicKeyPEM(); },
       0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHelper helper;
    ASSERT_TRUE(helper.Start());
    // `writeFile` replaces the fake's identity with the case's content and mode before the one
    // call.
    writeFile(helper.IdentityPath(), c.content(helper.Key().PublicKeyPEM()), c.mode);
    Result<nativeReply> r = rpc(helper.Endpoint(), Background(), "status", {});
    EXPECT_TRUE(r) << r.error().Text();
  }
}

TEST(NativeFailures, TransportAndReplyFormat) {
  // Builds a setup that scripts one step for one action on the fake.
  auto on = [](std::string action, HelperStep step) {
    return [action, step](FakeHelper& h, NativeEndpoint&) { script(h, action, step); };
  };
  const std::string cu(kCU);
  // Any transport or format fault becomes unavailability. Decoding is strict: an unknown member, a
  // member whose name differs only in case, a missing required member, a null or a wrong type each
  // fail. The protocol must be the integer 1, and the id, product and build must match. Only `ok`
  // false with a known code passes that code through (`NETWORK_CONFLICT`, `CANCELLED`); an unknown
  // or lower-case code, or none, becomes unavailability.
  const std::vector<FailureCase> cases = {
      {"dropped at the handshake", on("hello", fault(HelperFault::kDrop)), cu},
      {"dropped at the request", on("status", fault(HelperFault::kDrop)), cu},
      {"reply without line feed, then closed", on("status", {.fault = HelperFault::kRawLine, .raw = "{}"}), cu},
      {"reply not JSON", on("status", {.fault = HelperFault::kRawLine, .raw = "ok\n"}), cu},
      {"handshake reply not JSON", on("hello", {.fault = HelperFault::kRawLine, .raw = "[]\n"}), cu},
      {"unknown member", on("status", member("extra", "1")), cu},
      {"case-different member", on("status", member("Ready", "true")), cu},
      {"unknown member in the handshake", on("hello", member("extra", "1")), cu},
      {"missing version", on("status", member("version", std::nullopt)), cu},
      {"missing state", on("status", member("state", std::nullopt)), cu},
      {"missing owned", on("status", member("owned", std::nullopt)), cu},
      {"null ticket", on("status", member("ticket", "null")), cu},
      {"ok as text", on("status", member("ok", R"("true")")), cu},
      {"protocol as a fraction", on("status", member("protocol", "1.5")), cu},
      {"proof without ipv6", on("probe", member("proof", R"({"tcp":true,"udp":true,"dns":true})")), cu, "probe"},
      {"http without Body", on("control", member("http", R"({"Status":200,"Headers":{}})")), cu, "control"},
      {"http with lower-case names",
       on("control", member("http", R"({"status":200,"headers":{},"body":""})")), cu, "control"},
      {"protocol 2", on("status", member("protocol", "2")), cu},
      {"protocol 2 in the handshake", on("hello", member("protocol", "2")), cu},
      {"another id", on("status", member("id", R"("0123")")), cu},
      {"the handshake's id", on("status", fault(HelperFault::kHandshakeID)), cu},
      {"another id in the handshake", on("hello", member("id", R"("0123")")), cu},
      {"another product", on("status", member("productId", R"("kestrune-other")")), cu},
      {"another product in the handshake", on("hello", member("productId", R"("kestrune-other")")), cu},
      {"another build", on("status", member("buildId", "\"" + std::string(64, 'c') + "\"")), cu},
      {"another build in the handshake", on("hello", member("buildId", "\"" + std::string(64, 'c') + "\"")), cu},
      {"handshake not ok", on("hello", HelperStep::Failing("NETWORK_CONFLICT")), cu},
      {"handshake without signature", on("hello", member("signature", std::nullopt)), cu},
      {"signature in padded standard base64", on("hello", fault(HelperFault::kPaddedSignature)), cu},
      {"signature by another key", on("hello", fault(HelperFault::kOtherKey)), cu},
      {"signature of another challenge", on("hello", fault(HelperFault::kWrongChallenge)), cu},
      {"signature not base64", on("hello", member("signature", R"("***")")), cu},
      {"ok false with a known code", on("status", HelperStep::Failing("NETWORK_CONFLICT")), "NETWORK_CONFLICT"},
      {"ok false with CANCELLED", on("status", HelperStep::Failing("CANCELLED")), "CANCELLED"},
      {"ok false with an unknown code", on("status", HelperStep::Failing("HELPER_BUSY")), cu},
      {"ok false with a lower-case code", on("status", HelperStep::Failing("network_conflict")), cu},
      {"ok false without error", on("status", HelperStep::Failing(std::nullopt)), cu},
  };
  runFailureCases(cases);
}

// The reply features that are allowed: no ticket, an `error` member next to `ok` true (which is
// ignored), white space around values, and an empty version.
TEST(NativeFailures, AcceptedReplies) {
  struct {
    std::string name;
    std::string action;
    HelperStep step;
  } cases[] = {
      {"without ticket", "status", member("ticket", std::nullopt)},
      {"error member beside ok true", "status", member("error", R"("NETWORK_CONFLICT")")},
      {"white space around members", "status", {.members = {{"ready", " true "}}}},
      {"empty version", "status", member("version", R"("")")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHelper helper;
    ASSERT_TRUE(helper.Start());
    helper.Script(c.action, c.step);
    Result<nativeReply> r = rpc(helper.Endpoint(), Background(), c.action, {});
    EXPECT_TRUE(r) << r.error().Text();
  }
}

// These names belong to the envelope, and a payload member that reuses one of them is refused.
TEST_F(NativeRPC, ReservedPayloadNamesAreRefused) {
  for (std::string name : {"protocol", "productId", "id", "action"}) {
    Result<nativeReply> r = call("status", {{name, *nativeValue(std::string("x"))}});
    EXPECT_EQ(codeOf(r), kCU) << name;
  }
  // Only handshakes reached the fake: the refusal comes after the hello and before the request is
  // written.
  for (const HelperRequest& q : helper.Requests()) EXPECT_EQ(q.action, "hello");
}

TEST_F(NativeRPC, ScopeEndedBeforeOrDuring) {
  Context ended = NewContext(Background());
  ended.Cancel();
  // An already ended scope fails before dialling, so no connection is counted.
  EXPECT_EQ(codeOf(call("status", {}, ended)), "CANCELLED");
  EXPECT_EQ(helper.Connections(), 0u);

  // A helper that holds its answer: cancelling the caller's scope ends the
  // call at once, and the connection with it.
  FakeClock clock;  // never advanced: the delay never ends by itself
  // The delay is armed on `clock`, which this test never moves, so only cancellation can end the
  // call.
  FakeHelper slow(clock);
  ASSERT_TRUE(slow.Start());
  for (std::string held : {"hello", "status"}) {
    SCOPED_TRACE(held);
    slow.Script(held, {.delay = 1h});
    const size_t before = slow.Requests().size();
    Context ctx = NewContext(Background());
    auto pending = std::async(std::launch::async, [&] { return rpc(slow.Endpoint(), ctx, "status", {}); });
    // A held hello leaves one new request recorded; a held status leaves the hello and the status,
    // two.
    EXPECT_TRUE(slow.AwaitRequests(before + (held == "hello" ? 1 : 2)));
    ctx.Cancel();
    EXPECT_EQ(awaitCall(pending, slow), "CANCELLED");
    // Cleared so that the next iteration holds only its own action.
    slow.ClearScripts();
  }
}

// Time limits on an injected clock: the fake holds each answer for a delay of
// that clock, and the test moves the clock once both the call's deadline and
// the fake's delay are armed.
TEST(NativeTimeLimits, CoverTheWholeCall) {
  // Limits per `ProductDefaults`: 1800 ms for heartbeat, 120000 ms for stage-update, and 11500 ms
  // otherwise, with the handshake counted in. For example, a 1000 ms hello plus a 1000 ms
  // heartbeat is 2000 ms, over 1800, so unavailable. Status at 6000+6000 = 12000 ms is over 11500,
  // while 11400 ms alone is under. A control call over its limit reports `CONTROL_UNAVAILABLE`
  // instead.
  struct {
    std::string action;
    std::chrono::milliseconds helloDelay;
    std::chrono::milliseconds delay;
    std::string code;
  } cases[] = {
      // The call's own limit is not the caller's cancellation: callers that
      // fail over (the helper transport) must see it as unavailability.
      {"heartbeat", 0ms, 2000ms, "COMPONENTS_UNAVAILABLE"},
      {"status", 0ms, 2000ms, "ok"},
      {"heartbeat", 0ms, 1700ms, "ok"},
      {"heartbeat", 1000ms, 1000ms, "COMPONENTS_UNAVAILABLE"},  // the handshake counts
      {"heartbeat", 1900ms, 0ms, "COMPONENTS_UNAVAILABLE"},
      {"status", 0ms, 11400ms, "ok"},
      {"status", 6000ms, 6000ms, "COMPONENTS_UNAVAILABLE"},
      {"prepare", 0ms, 11600ms, "COMPONENTS_UNAVAILABLE"},
      {"control", 0ms, 11600ms, "CONTROL_UNAVAILABLE"},
      {"control", 11600ms, 0ms, "CONTROL_UNAVAILABLE"},
      {"stage-update", 0ms, 119000ms, "ok"},
      {"stage-update", 0ms, 121000ms, "COMPONENTS_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + std::to_string(c.helloDelay.count()) + "+" + std::to_string(c.delay.count()));
    FakeClock clock;
    FakeHelper helper(clock);
    ASSERT_TRUE(helper.Start());
    if (c.helloDelay > 0ms) helper.Script("hello", {.delay = c.helloDelay});
    if (c.delay > 0ms) helper.Script(c.action, {.delay = c.delay});
    auto pending = std::async(std::launch::async, [&] { return rpc(helper.Endpoint(), Background(), c.action, {}); });
    // One clock step per held answer, first the hello's and then the request's.
    for (auto d : {c.helloDelay, c.delay}) {
      if (d == 0ms) continue;
      // Waiting for both timers ensures `Advance` cannot run before the call has armed its
      // deadline, which would let the call miss the jump.
      if (!clock.AwaitTimers(2)) {  // the call's deadline and the fake's delay
        ADD_FAILURE() << "the fake never held its answer";
        break;
      }
      clock.Advance(d);
      // No timers left means the call's deadline fired and the call ended, so the remaining delay
      // is not advanced.
      if (clock.Timers() == 0) break;     // the deadline has fired
    }
    EXPECT_EQ(awaitCall(pending, helper), c.code);
  }
}

// A restarting helper keeps its socket listening (its socket unit or its
// supervisor holds it): a call made meanwhile is queued until the new daemon
// accepts it. A socket with no listener, or none at all, is a helper that is
// gone, and a call to it fails at once.
TEST(NativeDial, AHeldSocketQueuesTheCallAndAGoneHelperFailsAtOnce) {
  // A name per process, so parallel runs of the test do not share the socket path.
  const std::string dir = (std::filesystem::temp_directory_path() / ("native-dial-" + std::to_string(::getpid()))).string();
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  const std::string path = dir + "/helper.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());

  struct Case {
    const char* name;
    bool file;       // the socket file exists
    bool listening;  // something holds it listening (nobody accepts yet)
  } cases[] = {{"held while the daemon restarts", true, true},
               {"no listener", true, false},
               {"no socket", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `bind` fails on an existing path, so the previous case's socket file is removed first.
    std::filesystem::remove(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.file) {
      ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    }
    if (c.listening) {
      // A listening socket that never accepts: a connect still completes into the backlog, as with
      // a socket held during a restart.
      ASSERT_EQ(::listen(fd, 4), 0);
    }
    const auto start = std::chrono::steady_clock::now();
    // Waiting for the helper would last the whole scope.
    const Context scope = WithTimeout(Background(), SystemClock(), std::chrono::seconds(30));
    Result<std::unique_ptr<NativeConn>> conn = dialNative(scope, path);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // A connection is returned only when something is listening; a plain socket file, or no file
    // at all, fails at once.
    EXPECT_EQ(conn.has_value(), c.listening);
    if (c.listening) {
      // The daemon that takes the socket over answers the queued call.
      const int accepted = ::accept(fd, nullptr, nullptr);
      EXPECT_GE(accepted, 0);
      if (accepted >= 0) ::close(accepted);
    }
    ::close(fd);
  }
  std::filesystem::remove_all(dir);
}

// A caller whose own deadline passes first still sees CANCELLED: only the
// call's limit is reported as unavailability.
TEST(NativeTimeLimits, CallerDeadlineIsCancellation) {
  // Both the general limit and control's separate code are checked against a caller deadline.
  for (std::string action : {"status", "control"}) {
    SCOPED_TRACE(action);
    FakeClock clock;
    FakeHelper helper(clock);
    ASSERT_TRUE(helper.Start());
    helper.Script(action, {.delay = 5000ms});
    // The caller's 3000 ms comes before both the fake's 5000 ms delay and the call's 11500 ms
    // limit.
    const Context caller = WithTimeout(Background(), clock, 3000ms);
    auto pending = std::async(std::launch::async, [&] { return rpc(helper.Endpoint(), caller, action, {}); });
    // Three timers must be armed before the clock moves, or the advance could precede the
    // deadlines.
    ASSERT_TRUE(clock.AwaitTimers(3));  // the caller's deadline, the call's and the fake's delay
    // Exactly 3000 ms fires only the caller's deadline, so the result is cancellation rather than
    // unavailability.
    clock.Advance(3000ms);
    EXPECT_EQ(awaitCall(pending, helper), "CANCELLED");
  }
}

TEST(NativeTimeLimits, ProductDefaults) {
  const NativeLimits limits;
  EXPECT_EQ(nativeTimeLimit(limits, "heartbeat"), 1800ms);
  EXPECT_EQ(nativeTimeLimit(limits, "stage-update"), 120000ms);
  // Names are matched exactly: "Heartbeat" falls back to the default limit.
  for (std::string_view other : {"status", "hello", "prepare", "control", "probe", "Heartbeat"}) {
    EXPECT_EQ(nativeTimeLimit(limits, other), 11500ms) << other;
  }
}

TEST_F(NativeRPC, RequestCap) {
  // The encoded request with an empty blob, to size the blob exactly.
  ASSERT_TRUE(call("stage-update", {{"blob", *nativeValue(std::string())}}));
  ASSERT_TRUE(helper.AwaitRequests(2));
  // Index 1 is the first call's request, after its hello.
  const size_t base = helper.Requests()[1].line.size();

  // Each 'a' needs no JSON escaping and adds one byte, so a blob of `fill` bytes makes the line
  // exactly the cap.
  const size_t fill = kNativeRequestMaxBytes - base;
  Result<nativeReply> atCap = call("stage-update", {{"blob", *nativeValue(std::string(fill, 'a'))}});
  ASSERT_TRUE(atCap) << atCap.error().Text();
  // Indices 2 and 3 are the second call's hello and request.
  ASSERT_TRUE(helper.AwaitRequests(4));
  EXPECT_EQ(helper.Requests()[3].line.size(), kNativeRequestMaxBytes);

  // One byte over the cap is refused on the client side.
  Result<nativeReply> over = call("stage-update", {{"blob", *nativeValue(std::string(fill + 1, 'a'))}});
  EXPECT_EQ(codeOf(over), kCU);
  ASSERT_TRUE(helper.AwaitClosed(3));
  const auto reqs = helper.Requests();
  // Index 4 is the third call's hello. Its request was never sent.
  ASSERT_EQ(reqs.size(), 5u);  // the last call's handshake only
  EXPECT_EQ(reqs[4].action, "hello");
}

TEST_F(NativeRPC, ReplyCap) {
  ASSERT_TRUE(call("status"));
  ASSERT_TRUE(helper.AwaitRequests(2));
  // Byte count of the fake's default reply, measured by the fake as it writes.
  const size_t base = helper.Requests()[1].replyBytes;  // with "version":"fake"
  ASSERT_GT(base, 0u);
  // Replacing the four letters "fake" with `fill` letters grows the reply by `fill` - 4 bytes, so
  // base + `fill` - 4 equals the cap exactly.
  const size_t fill = kNativeReplyMaxBytes - base + 4;  // replaces the four letters of "fake"

  helper.Script("status", member("version", "\"" + std::string(fill, 'v') + "\""));
  Result<nativeReply> atCap = call("status");
  ASSERT_TRUE(atCap) << atCap.error().Text();
  // Index 3 is the second call's request; the reply to it sits exactly at the cap and is still
  // accepted.
  EXPECT_EQ(helper.Requests()[3].replyBytes, kNativeReplyMaxBytes);
  EXPECT_EQ(atCap->Version.size(), fill);

  helper.Script("status", member("version", "\"" + std::string(fill + 1, 'v') + "\""));
  EXPECT_EQ(codeOf(call("status")), kCU);
  // A line that never ends is refused as soon as it passes the cap.
  helper.Script("hello", {.fault = HelperFault::kRawLine, .raw = std::string(kNativeReplyMaxBytes + 1, ' ')});
  EXPECT_EQ(codeOf(call("status")), kCU);
}

TEST(NativeHandshake, SignatureMustBeStrictBase64URL) {
  const Signer key = Signer::Generate();
  // The raw Ed25519 key of the first PEM block, as the handshake check takes it.
  std::string raw(32, '\0');
  {
    std::optional<std::string> k = ed25519KeyOfFirstPEMBlock(key.PublicKeyPEM());
    ASSERT_TRUE(k);
    raw = *k;
  }
  const std::string product = "kestrune-test", build(64, 'b');
  // A challenge whose signature shows "+" or "/" in the standard alphabet.
  std::string challenge, sig;
  // Tries challenges until the standard-alphabet encoding shows "+" or "/", so that the URL and
  // standard forms actually differ in the cases below.
  for (int i = 0; i < 1000; ++i) {
    challenge = std::string(47, '0') + char('a' + i % 6) + std::to_string(i);
    sig = key.Sign(nativeSignedMessage(challenge, product, build));
    const std::string std = testing::Base64Std(sig, false);
    if (std.find_first_of("+/") != std::string::npos) break;
  }
  nativeReply reply{.ID = "x", .OK = true};
  struct {
    std::string text;
    bool ok;
  } cases[] = {
      {testing::Base64URL(sig), true},
      {testing::Base64Std(sig, false), false},
      {testing::Base64Std(sig, true), false},
      {testing::Base64URL(sig) + "==", false},
      {testing::Base64URL(sig.substr(0, 63)), false},
      {"", false},
  };
  for (const auto& c : cases) {
    reply.Signature = c.text;
    EXPECT_EQ(nativeHandshakeValid(reply, raw, challenge, product, build), c.ok) << c.text;
  }
  reply.Signature = testing::Base64URL(sig);
  // A correct signature still fails when the build, the product or `ok` does not match what was
  // signed or expected.
  EXPECT_FALSE(nativeHandshakeValid(reply, raw, challenge, product, std::string(64, 'c')));
  EXPECT_FALSE(nativeHandshakeValid(reply, raw, challenge, "kestrune-other", build));
  reply.OK = false;
  EXPECT_FALSE(nativeHandshakeValid(reply, raw, challenge, product, build));
}

// The fuzz target's handshake property only means something when a seed
// passes it: the "hello" seed was signed outside this code (openssl pkeyutl).
TEST(NativeHandshake, FuzzSeedIsAValidHandshake) {
  // The seed file is read with a 4096-byte bound and decoded against the fuzz constants.
  Result<std::string> line = readBounded(std::string(KESTRUNE_SOURCE_DIR) + "/fuzz/seeds/native/hello.json", 4096);
  ASSERT_TRUE(line);
  Result<nativeReply> reply =
      decodeNativeReply(*line, fuzz::kFuzzNativeID, fuzz::kFuzzNativeProduct, fuzz::kFuzzNativeBuild);
  ASSERT_TRUE(reply) << reply.error().Text();
  // The fuzz key is a byte array, viewed here as raw bytes for the check.
  const std::string_view key(reinterpret_cast<const char*>(fuzz::kFuzzNativeKey), sizeof fuzz::kFuzzNativeKey);
  EXPECT_TRUE(nativeHandshakeValid(*reply, key, fuzz::kFuzzNativeChallenge, fuzz::kFuzzNativeProduct,
                                   fuzz::kFuzzNativeBuild));
  // The same signed reply fails against any other challenge, so the check is bound to the
  // challenge.
  EXPECT_FALSE(nativeHandshakeValid(*reply, key, std::string(48, 'd'), fuzz::kFuzzNativeProduct,
                                    fuzz::kFuzzNativeBuild));
}

// The exact bytes signed: a fixed tag line, then the challenge, the product and the build, joined
// by line feeds with no trailing one.
TEST(NativeHandshake, SignedMessage) {
  EXPECT_EQ(nativeSignedMessage("c", "p", "b"), "kestrune-helper-v1\nc\np\nb");
}

// A thousand ids, each well-formed and none repeated.
TEST(NativeIDs, RandomAndWellFormed) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = randomNativeID();
    EXPECT_TRUE(isNativeID(id)) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
  // A random source that reports failure (returns 0) aborts the process with that message instead
  // of returning an id.
  EXPECT_DEATH(detail::randomNativeIDFrom([](unsigned char*, int) { return 0; }), "random source unavailable");
}

// With product "kestrune", the socket and the helper root are fixed system paths named after the
// product, and the build id is taken from the manifest.
TEST(NativeEndpoints, InstalledHelperOfThisBuild) {
  BuildConfig build;
  build.ProductID = "kestrune";
  NativeManifest manifest;
  manifest.BuildID = std::string(64, 'a');
  const NativeEndpoint e = nativeEndpoint(build, manifest, "/opt/kestrune/bin/kestrune");
  EXPECT_EQ(e.SocketPath, "/var/run/kestrune/helper.sock");
  EXPECT_EQ(e.HelperRoot, "/usr/lib/kestrune");
  EXPECT_EQ(e.ProductID, "kestrune");
  EXPECT_EQ(e.BuildID, manifest.BuildID);
}

TEST(NativeManifests, StrictRecord) {
  const std::string fixture = R"({"schemaVersion":1,"verified":true,"buildId":")" + std::string(64, 'a') +
                              R"(","core":"xray","coreVersion":"1.0","helperProtocol":1,"components":[)"
                              R"({"target":"linux-x64","type":"helper","file":"native/linux-x64/helper","sha256":")" +
                              std::string(64, '0') + R"("}],"reason":"built"})";
  // A strict decode within the manifest byte cap; the fields read back below confirm the mapping.
  NativeManifest m;
  ASSERT_TRUE(DecodeStrict(fixture, &m, kNativeManifestMaxBytes));
  ASSERT_EQ(m.Components.size(), 1u);
  EXPECT_EQ(m.Components[0].Type, "helper");
  EXPECT_EQ(m.Components[0].Target, "linux-x64");
  EXPECT_EQ(m.Reason, "built");
  using fixtures::Mutation;
  // Each mutation replaces text in the fixture and states whether the decode must still succeed.
  // `reason` may be absent but not null. Types are exact, and unknown members are refused,
  // including one that differs only in case. `type` and `schemaVersion` are required.
  fixtures::expectMutations<NativeManifest>(
      fixture,
      {
          {R"(,"reason":"built")", "", true},
          {R"(,"reason":"built")", R"(,"reason":null)", false},
          {R"("verified":true)", R"("verified":"true")", false},
          {R"("helperProtocol":1)", R"("helperProtocol":1.5)", false},
          {R"("components":[)", R"("components":null,"x":[)", false},
          {R"("type":"helper",)", "", false},
          {R"("type":"helper")", R"("type":"helper","extra":1)", false},
          {R"("schemaVersion":1,)", "", false},
          {R"("reason":"built")", R"("reason":"built","Reason":"x")", false},
      },
      kNativeManifestMaxBytes);
}

}  // namespace
}  // namespace kestrune
