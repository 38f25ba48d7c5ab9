// The installed helper end to end, as root, in the fixture's namespaces. The
// client side talks to it with the real protocol client over the socket.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <vector>
#include <random>
#include <string>
#include <thread>

#include "core/foundation/json_tree.h"
#include "core/network/native.h"
#include "core/service/envelope.h"
#include "helper/connection.h"
#include "helper/helper_e2e_fixture.h"
#include "helper/identity_key.h"
#include "helper/install.h"
#include "testing/child_process.h"
#include "testing/net_servers.h"
#include "testing/https_server.h"
#include "testing/netns.h"
#include "testing/test_ca.h"
#include "testing/v2ray_server.h"

namespace kestrune {
namespace {

using namespace helper_e2e;  // NOLINT: the fixture and its servers

// rpc as another user, from a forked child: its exit status says whether
// "status" was answered.
bool statusAs(const NativeEndpoint& helper, uid_t uid, gid_t gid) {
  // The credential change happens in a forked child, so the test process itself stays root. The
  // child leaves only through _exit, which skips the atexit handlers and stdio buffers it copied
  // from the parent.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group is set before the user, because setgid is no longer allowed once the uid has left
    // root. Exit code 3 marks a failed switch, and the parent treats it the same as "not
    // answered".
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    Result<nativeReply> r = rpc(helper, Background(), "status", {});
    ::_exit(r && r->Ready ? 0 : 1);
  }
  // Blocks until the child ends. A child killed by a signal is not WIFEXITED, so it counts as
  // refused.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One connection's whole life runs here in order: install, access check,
// prepare/protect/start/probe/commit, a stale-ticket stop, a real stop, a loss of heartbeats, and
// finally both processes killed together followed by a reinstall.
TEST_F(HelperE2E, ConnectsThroughTheNodeStopsAndRecoversFromACrash) {
  ASSERT_TRUE(install());
  const NativeEndpoint helper = endpoint();
  // There is no ticket and the action is not "stop", so call sends an empty payload.
  Result<nativeReply> status = call(helper, "status");
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_TRUE(status->Ready);
  EXPECT_EQ(status->State, "Disconnected");

  // Root and the installing user get in; another user, even of its group, not.
  EXPECT_TRUE(statusAs(helper, kInstaller, kInstaller));
  // The gid still matches the socket's group (kInstaller), but a different uid is expected to be
  // refused.
  EXPECT_FALSE(statusAs(helper, kInstaller + 1, kInstaller));

  // Joins the client namespace for the rest of this test's thread. curl children started from here
  // inherit it.
  InNamespace in(client);
  ASSERT_TRUE(in.Joined());
  // The server's nft guard resets TCP to 8080 that arrives over "vs". Port 8443 is only DNATed for
  // the server namespace's own output, so nothing answers it from the client.
  ASSERT_EQ(curlTarget(), "") << "the target must be unreachable directly";
  ASSERT_EQ(secureTarget(), "") << "the HTTPS target too";

  const std::string candidate =
      R"({"node":{"protocol":"shadowsocks","host":")" + std::string(kServerAddress) + R"(","port":)" +
      std::to_string(node.Port()) +
      R"(,"credential":"node-password","method":"aes-256-gcm","transport":"tcp","security":"none","ai":false},)"
      R"("pool":[],"mode":"global","rules":{"schemaVersion":2,"sections":[]},"authorizedUntil":1900000000000})";
  NativePayload prepare{{"candidate", *StrictJSON(candidate, candidate.size())}};
  Result<nativeReply> prepared = rpc(helper, Background(), "prepare", prepare);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  // value_or("") lets the assertion below report a missing ticket instead of dereferencing an
  // empty optional.
  const std::string ticket = prepared->Ticket.value_or("");
  ASSERT_FALSE(ticket.empty());
  // Each heartbeat repeats the ticket and the same authorizedUntil as the candidate.
  NativePayload beat{{"ticket", *nativeValue(ticket)}, {"authorizedUntil", *nativeValue(int64_t(1900000000000))}};
  // Captures beat by reference, so a later change to its ticket takes effect in every following
  // heartbeat.
  auto heartbeat = [&] { return rpc(helper, Background(), "heartbeat", beat); };

  // A heartbeat comes before each step, so the connection stays authorized while the slower
  // protect and start run.
  for (std::string_view action : {"protect", "start"}) {
    ASSERT_TRUE(heartbeat());
    Result<nativeReply> r = call(helper, action, ticket);
    ASSERT_TRUE(r) << action << ": " << r.error().Text() << log();
  }
  ASSERT_TRUE(heartbeat());
  Result<nativeReply> probe = call(helper, "probe", ticket);
  ASSERT_TRUE(probe) << probe.error().Text();
  ASSERT_TRUE(probe->Proof);
  // Each proof flag reports one path the helper checked through the started core. The fixture's
  // responder on kDefaultResolver answers the DNS check.
  EXPECT_TRUE(probe->Proof->TCP) << log();
  EXPECT_TRUE(probe->Proof->DNS) << log();
  EXPECT_TRUE(probe->Proof->UDP) << log();
  EXPECT_FALSE(probe->Proof->IPv6) << "this client namespace has no IPv6 route";
  // Commit follows a successful probe. The heartbeat after it must then report the connection as
  // owned and Connected.
  ASSERT_TRUE(call(helper, "commit", ticket));
  Result<nativeReply> held = heartbeat();
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->Owned);
  EXPECT_EQ(held->State, "Connected");
  EXPECT_TRUE(tableThere());
  // The peer-echo target answers with its peer's address. kServerAddress means the node made the
  // request inside the server namespace, over loopback rather than "vs", so the guard's reset does
  // not hit it.
  EXPECT_EQ(curlTarget(), kServerAddress) << "the target saw the node, not the client";
  // The node's own connection to kServerAddress:8443 passes through the server namespace's output
  // DNAT to the loopback HTTPS server.
  EXPECT_EQ(secureTarget(), "secure through the node");
  // Exactly one request: the direct attempt made before connecting never reached the server.
  EXPECT_EQ(secure.Requests().size(), 1u);
  // A stop with the wrong ticket is refused with NETWORK_CONFLICT. The connection stays up, which
  // the real stop below shows.
  EXPECT_EQ(CodeOf(call(helper, "stop", "stale-ticket")), "NETWORK_CONFLICT");

  ASSERT_TRUE(heartbeat());
  ASSERT_TRUE(call(helper, "stop", ticket));
  EXPECT_FALSE(tableThere());
  // Policy rules are checked in both families. Any rule that still names kRouteTable would keep
  // traffic on the helper's route.
  for (const char* family : {"-4", "-6"}) {
    std::string rules;
    ASSERT_TRUE(client.Run({"ip", family, "rule", "show"}, &rules));
    EXPECT_EQ(rules.find(std::to_string(kRouteTable)), std::string::npos) << family << " " << rules;
  }
  EXPECT_EQ(curlTarget(), "") << "direct again";
  EXPECT_EQ(secureTarget(), "");

  // Without heartbeats the helper takes the connection down by itself.
  prepared = rpc(helper, Background(), "prepare", prepare);
  ASSERT_TRUE(prepared);
  // From here on no heartbeat is sent, so only the helper's own deadline can end this connection.
  // The connection is never committed.
  beat["ticket"] = *nativeValue(*prepared->Ticket);
  ASSERT_TRUE(call(helper, "protect", *prepared->Ticket));
  Result<nativeReply> restarted = call(helper, "start", *prepared->Ticket);
  ASSERT_TRUE(restarted) << restarted.error().Text() << log();
  EXPECT_TRUE(tableThere());
  // Keeps the last answer: on a loaded machine one status call may miss.
  std::optional<nativeReply> lost;
  // Counts failed status calls separately, so a few missed answers on a busy machine do not fail
  // the test.
  int missed = 0;
  // 200 rounds of 50 ms each gives about 10 s.
  for (int i = 0; i < 200; ++i) {  // up to 10 s; the helper allows 5 s
    Result<nativeReply> status = call(helper, "status");
    if (!status) {
      ++missed;
    } else {
      lost = *status;
      // Stops at the first RecoveryRequired. lost still holds the last successful answer, even
      // when later calls failed.
      if (lost->State == "RecoveryRequired") break;
    }
    ::usleep(50000);
  }
  ASSERT_TRUE(lost) << missed << " status calls failed" << log();
  EXPECT_LT(missed, 5) << "the helper stopped answering" << log();
  EXPECT_EQ(lost->State, "RecoveryRequired") << log();
  // The deadline took the table down along with the state change.
  EXPECT_FALSE(tableThere());

  // Killed in the middle of a connection together with its supervisor, at
  // the same moment (either alone would clean up after itself, so both are
  // stopped first): the next install leaves no rules.
  prepared = rpc(helper, Background(), "prepare", prepare);
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(call(helper, "protect", *prepared->Ticket));
  ASSERT_TRUE(call(helper, "start", *prepared->Ticket));
  ASSERT_TRUE(tableThere());
  // Both pids are read before anything is signalled, because the kill commands below need them.
  const std::string daemon = recordedPid(product, kDaemonPidFile), supervisor = recordedPid(product, kSupervisorPidFile);
  ASSERT_TRUE(running(daemon) && running(supervisor));
  // Both are stopped first, so neither can react to the other's death. Only then are both killed;
  // SIGKILL also ends a stopped process.
  ASSERT_TRUE(testing::RunCommand({"kill", "-STOP", supervisor, daemon}));
  ASSERT_TRUE(testing::RunCommand({"kill", "-KILL", daemon, supervisor}));
  // The table is still present, which shows that no process got the chance to clean up.
  EXPECT_TRUE(tableThere()) << "nothing was left to clean up";
  // The next install has to find and remove what the killed pair left behind.
  ASSERT_TRUE(install());
  EXPECT_FALSE(tableThere());
  EXPECT_EQ(curlTarget(), "");
}

TEST_F(HelperE2E, ACoreThatDiesIsNoticedAtOnceAndTheMachineGoesDirect) {
  ASSERT_TRUE(install());
  const NativeEndpoint helper = endpoint();
  InNamespace in(client);
  ASSERT_TRUE(in.Joined());
  // Before connecting, the responder sees the query come straight from the client's veth address.
  ASSERT_EQ(dnsAskedBy(dns, "before.test"), kClientAddress) << "direct before the connection";
  const std::string ticket = connectThroughNode(helper);
  ASSERT_FALSE(ticket.empty());
  // While connected, the same query reaches the responder from the node's side, so its peer is
  // anything but the client address.
  const std::string through = dnsAskedBy(dns, "through.test");
  EXPECT_NE(through, "") << log();
  EXPECT_NE(through, kClientAddress) << "through the node while connected";
  ASSERT_EQ(curlTarget(), kServerAddress);

  const std::string core = recordedPid(product, kCorePidFile);
  ASSERT_TRUE(running(core));
  ASSERT_EQ(::kill(std::stoi(core), SIGKILL), 0);
  // within polls every 10 ms and returns the time that passed once the table was gone.
  std::optional<std::chrono::milliseconds> direct = within(std::chrono::seconds(5), [&] { return !tableThere(); });
  ASSERT_TRUE(direct) << "the table outlived its core" << log();
  // Under one second is the bound for "at once" when a core dies outright.
  EXPECT_LT(direct->count(), 1000) << log();
  // A zombie keeps its /proc entry, so the entry disappears only once the helper has reaped the
  // core.
  EXPECT_TRUE(within(std::chrono::seconds(1), [&] { return !std::filesystem::exists("/proc/" + core); }))
      << "the core was reaped, not left a zombie";
  EXPECT_EQ(dnsAskedBy(dns, "after.test"), kClientAddress) << "direct again";

  NativePayload beat{{"ticket", *nativeValue(ticket)}, {"authorizedUntil", *nativeValue(int64_t(1900000000000))}};
  // A heartbeat with the old ticket is still answered, and it reports RecoveryRequired rather than
  // an error.
  Result<nativeReply> heard = rpc(helper, Background(), "heartbeat", beat);
  ASSERT_TRUE(heard) << heard.error().Text();
  EXPECT_EQ(heard->State, "RecoveryRequired");
  Result<nativeReply> status = call(helper, "status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->State, "RecoveryRequired");
  EXPECT_TRUE(status->Ready);

  // The client's recovery: clean up with its ticket, then connect again.
  ASSERT_TRUE(call(helper, "stop", ticket));
  ASSERT_FALSE(connectThroughNode(helper).empty());
  EXPECT_EQ(curlTarget(), kServerAddress) << "through the node again";
}

TEST_F(HelperE2E, AStoppedCoreIsNoticedInAboutASecondAndTheMachineGoesDirect) {
  ASSERT_TRUE(install());
  const NativeEndpoint helper = endpoint();
  InNamespace in(client);
  ASSERT_TRUE(in.Joined());
  const std::string ticket = connectThroughNode(helper);
  ASSERT_FALSE(ticket.empty());
  ASSERT_EQ(curlTarget(), kServerAddress);
  ASSERT_NE(dnsAskedBy(dns, "through.test"), kClientAddress);
  // Rounds of the liveness check pass on a core that serves.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Result<nativeReply> held = call(helper, "status");
  ASSERT_TRUE(held);
  ASSERT_EQ(held->State, "Connected");

  // Its sockets still take handshakes in the kernel, but nothing is served.
  const std::string core = recordedPid(product, kCorePidFile);
  ASSERT_TRUE(running(core));
  // A stopped core is neither dead nor a zombie, so running() still reports it as alive. Only the
  // helper's own liveness checks can find it out.
  ASSERT_EQ(::kill(std::stoi(core), SIGSTOP), 0);
  const auto stopped = std::chrono::steady_clock::now();
  // The client's heartbeats go on, so only the core itself can be the cause.
  NativePayload beat{{"ticket", *nativeValue(ticket)}, {"authorizedUntil", *nativeValue(int64_t(1900000000000))}};
  std::optional<std::chrono::milliseconds> noticed = within(std::chrono::seconds(10), [&] {
    Result<nativeReply> s = rpc(helper, Background(), "heartbeat", beat);
    return s && s->State == "RecoveryRequired";
  });
  // Measured from the SIGSTOP to the end of polling. If nothing was noticed, this is the full 10
  // s, which fails the bound below.
  const auto heard = std::chrono::steady_clock::now() - stopped;
  // Kills the core if it is still there, so a stopped core never outlives the test whatever the
  // assertions find.
  if (running(core)) ::kill(std::stoi(core), SIGKILL);
  ASSERT_TRUE(noticed) << log();
  // Misses in a row for about a second, the stopped state confirming them:
  // a core stopped for a moment keeps the connection. The bound leaves a
  // loaded machine its room; a helper that never noticed meets it.
  EXPECT_LT(heard, std::chrono::seconds(5)) << "noticed in about a second" << log();
  EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return !tableThere(); })) << log();
  // The helper must both end the stopped core and reap it before its /proc entry goes away.
  EXPECT_TRUE(within(std::chrono::seconds(2), [&] { return !std::filesystem::exists("/proc/" + core); }))
      << "the stopped core was ended and reaped";
  EXPECT_EQ(dnsAskedBy(dns, "after.test"), kClientAddress) << "direct again";
  Result<nativeReply> status = call(helper, "status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->State, "RecoveryRequired");

  ASSERT_TRUE(call(helper, "stop", ticket));
  ASSERT_FALSE(connectThroughNode(helper).empty());
  EXPECT_EQ(curlTarget(), kServerAddress) << "through the node again";
}

TEST_F(HelperE2E, AKilledHelperIsCleanedUpAfterAndStartedAgainByItsSupervisor) {
  ASSERT_TRUE(install());
  const NativeEndpoint helper = endpoint();
  InNamespace in(client);
  ASSERT_TRUE(in.Joined());
  const std::string ticket = connectThroughNode(helper);
  ASSERT_FALSE(ticket.empty());
  ASSERT_EQ(curlTarget(), kServerAddress);
  // All three pids are read while connected. The supervisor's pid must stay the same after the
  // daemon restarts.
  const std::string daemon = recordedPid(product, kDaemonPidFile);
  const std::string core = recordedPid(product, kCorePidFile);
  const std::string supervisor = recordedPid(product, kSupervisorPidFile);
  ASSERT_TRUE(running(daemon));
  ASSERT_TRUE(running(core));
  ASSERT_TRUE(running(supervisor));

  ASSERT_EQ(::kill(std::stoi(daemon), SIGKILL), 0);
  std::optional<std::chrono::milliseconds> direct = within(std::chrono::seconds(5), [&] { return !tableThere(); });
  ASSERT_TRUE(direct) << "the table outlived its helper" << log();
  // The table must be gone within 2 s even though the process that set it up has died.
  EXPECT_LT(direct->count(), 2000) << log();
  // The core goes away with its daemon rather than being left to serve traffic on its own.
  EXPECT_TRUE(within(std::chrono::seconds(2), [&] { return !running(core); })) << "the core ended with its helper";
  EXPECT_EQ(dnsAskedBy(dns, "after.test"), kClientAddress) << "direct again";

  // Back, on the same socket: what the client sends in between waits for it.
  Result<nativeReply> status = call(helper, "status");
  ASSERT_TRUE(status) << status.error().Text() << log();
  EXPECT_TRUE(status->Ready);
  EXPECT_EQ(status->State, "Disconnected");
  const std::string restarted = recordedPid(product, kDaemonPidFile);
  // The new daemon has a new pid, while the supervisor that started it is the same one as before.
  EXPECT_NE(restarted, daemon);
  EXPECT_TRUE(running(restarted));
  EXPECT_EQ(recordedPid(product, kSupervisorPidFile), supervisor);

  // The client's recovery: its clean-up names a ticket of the helper before.
  ASSERT_TRUE(call(helper, "stop", ticket)) << log();
  ASSERT_FALSE(connectThroughNode(helper).empty());
  EXPECT_EQ(curlTarget(), kServerAddress) << "through the node again";
}

TEST_F(HelperE2E, ADaemonWhoseSupervisorIsKilledTakesTheConnectionDownAndEnds) {
  ASSERT_TRUE(install());
  const NativeEndpoint helper = endpoint();
  InNamespace in(client);
  ASSERT_TRUE(in.Joined());
  ASSERT_FALSE(connectThroughNode(helper).empty());
  ASSERT_EQ(curlTarget(), kServerAddress);
  const std::string daemon = recordedPid(product, kDaemonPidFile);
  const std::string core = recordedPid(product, kCorePidFile);
  const std::string supervisor = recordedPid(product, kSupervisorPidFile);
  ASSERT_TRUE(running(daemon));
  ASSERT_TRUE(running(core));
  ASSERT_TRUE(running(supervisor));
  // True when either family still has a rule that looks up kRouteTable. It is false only when both
  // the IPv4 and IPv6 lists are clear.
  auto policyRoutes = [&] {
    std::string v4, v6;
    client.Run({"ip", "-4", "rule", "list"}, &v4);
    client.Run({"ip", "-6", "rule", "list"}, &v6);
    const std::string table = "lookup " + std::to_string(kRouteTable);
    return v4.find(table) != std::string::npos || v6.find(table) != std::string::npos;
  };
  ASSERT_TRUE(policyRoutes());

  // Nobody would clean up after a daemon left running on its own.
  ASSERT_EQ(::kill(std::stoi(supervisor), SIGKILL), 0);
  // All four must hold together in the same poll: daemon and core ended, table gone and no policy
  // rules left.
  std::optional<std::chrono::milliseconds> gone = within(std::chrono::seconds(5), [&] {
    return !running(daemon) && !running(core) && !tableThere() && !policyRoutes();
  });
  // Prints each condition on its own, to show which one never came true.
  ASSERT_TRUE(gone) << "daemon " << running(daemon) << ", core " << running(core) << ", table " << tableThere()
                    << ", rules " << policyRoutes() << log();
  EXPECT_LT(gone->count(), 2000) << log();
  EXPECT_EQ(dnsAskedBy(dns, "after.test"), kClientAddress) << "direct again";
  // The client finds no helper and reports it.
  EXPECT_FALSE(call(helper, "status"));
}

TEST_F(HelperE2E, ReinstallReplacesAndRestartsAndUninstallRemovesEverything) {
  const std::string root = "/usr/lib/" + product;
  // Reads the daemon's helper.pid, keeping only its first line.
  auto pidNow = [&] {
    std::string pid;
    EXPECT_TRUE(testing::RunCommand({"cat", "/var/run/" + product + "/helper.pid"}, &pid));
    return pid.substr(0, pid.find('\n'));
  };
  auto publicKey = [&] {
    std::string pem;
    EXPECT_TRUE(testing::RunCommand({"cat", root + "/" + std::string(kHelperPublicKeyFile)}, &pem));
    return pem;
  };
  ASSERT_TRUE(install());
  struct Expect {
    std::string path;
    mode_t mode;
  };
  // Every installed file is owned by root. Only the private key is closed to others (0600), while
  // the public key, record and programs stay readable.
  for (const Expect& e : {Expect{root, 0755}, Expect{root + "/helper", 0755}, Expect{root + "/xray", 0755},
                          Expect{root + "/" + std::string(kHelperPublicKeyFile), 0644},
                          Expect{root + "/" + std::string(kHelperPrivateKeyFile), 0600},
                          Expect{root + "/install.json", 0644}}) {
    // lstat checks the path itself without following a symlink. Masking with 07777 keeps the
    // setuid, setgid and sticky bits as well as the permission bits.
    struct stat st {};
    ASSERT_EQ(::lstat(e.path.c_str(), &st), 0) << e.path;
    EXPECT_EQ(st.st_uid, 0u) << e.path;
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
  }
  struct stat sock {};
  // root:kInstaller with mode 0660 is how the installing user reaches the socket, while other
  // users are kept out.
  ASSERT_EQ(::lstat(("/var/run/" + product + "/helper.sock").c_str(), &sock), 0);
  EXPECT_EQ(sock.st_uid, 0u);
  EXPECT_EQ(sock.st_gid, kInstaller);
  EXPECT_EQ(sock.st_mode & 07777, 0660u);
  Result<InstallRecord> record = ReadInstallRecord(root);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ProductID, product);
  EXPECT_EQ(record->Installer, int64_t(kInstaller));
  // install() always runs with KESTRUNE_HELPER_NAMESPACE_ONLY=1, so the record must not claim the
  // host namespace.
  EXPECT_FALSE(record->HostNamespace) << "a test's helper never gets the machine's namespace";
  EXPECT_EQ(record->AppRoot, appRoot);

  // Both values are compared again after a reinstall: the daemon must be new and the key pair
  // regenerated.
  const std::string firstPid = pidNow(), firstKey = publicKey();
  ASSERT_TRUE(running(firstPid));
  // The build configuration root trusts is the app root's, byte for byte; a
  // command may repeat the app root's own product id.
  ASSERT_TRUE(install({"--product-id", product}));
  std::string installedConfig, appConfig;
  ASSERT_TRUE(testing::RunCommand({"cat", root + "/" + std::string(kBuildConfigFile)}, &installedConfig));
  ASSERT_TRUE(testing::RunCommand({"cat", appRoot + "/share/kestrune/" + std::string(kBuildConfigFile)}, &appConfig));
  // The installed build configuration must match the app root's copy byte for byte.
  EXPECT_EQ(installedConfig, appConfig);
  ASSERT_TRUE(ReadInstalledBuildConfig(root));
  // What killed writes left beside the daemon's and the install's files goes
  // with the next start and the next install.
  const std::string run = "/var/run/" + product + "/";
  // These are leftovers shaped like interrupted writes: the final file name followed by
  // ".<n>.tmp", in both the run directory and the install root.
  const std::vector<std::string> stale = {run + std::string(kDaemonPidFile) + ".91.tmp",
                                          run + std::string(kCorePidFile) + ".92.tmp",
                                          root + "/install.json.93.tmp",
                                          root + "/" + std::string(kHelperPublicKeyFile) + ".94.tmp"};
  // The temporary ofstream writes its contents and closes at the end of the statement.
  for (const std::string& path : stale) std::ofstream(path) << "half";
  ASSERT_TRUE(install());
  for (const std::string& path : stale) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  const std::string secondPid = pidNow();
  EXPECT_NE(secondPid, firstPid);
  EXPECT_FALSE(running(firstPid)) << "the old daemon was replaced";
  EXPECT_TRUE(running(secondPid));
  // A reinstall writes a new public key rather than keeping the first one.
  EXPECT_NE(publicKey(), firstKey);
  // endpoint() is rebuilt from the product id, so it names the same socket as before.
  Result<nativeReply> status = call(endpoint(), "status");
  ASSERT_TRUE(status) << status.error().Text() << log();
  EXPECT_TRUE(status->Ready);

  const std::string supervisor = recordedPid(product, kSupervisorPidFile);
  EXPECT_TRUE(running(supervisor));
  std::string out;
  // Uninstall runs here, and TearDown runs it a second time. TearDown expects that second run,
  // with nothing left installed, to succeed too.
  ASSERT_TRUE(client.Run({"env", "KESTRUNE_HELPER_NAMESPACE_ONLY=1", KESTRUNE_HELPER, "uninstall", "--product-id", product}, &out))
      << out;
  EXPECT_FALSE(running(secondPid));
  // A supervisor still running after uninstall would start the helper again.
  EXPECT_FALSE(running(supervisor)) << "nothing starts the helper again";
  for (const char* dir : {"/usr/lib/", "/var/run/", "/var/lib/"}) EXPECT_FALSE(std::filesystem::exists(dir + product)) << dir;
  EXPECT_FALSE(call(endpoint(), "status"));
}

TEST_F(HelperE2E, CarriesControlAndRefusesAnUnverifiedUpdate) {
  // Must come before install(), because the daemon that install starts inside the namespace only
  // sees the /etc/netns ssl directory from its start.
  trustTestCAInClient();
  // The control target: HTTPS on the loopback of the helper's namespace.
  testing::HttpsServer panel(ca.IssueServer());
  panel.Route("POST", "/api/v1/ping", [](const testing::Request& req) {
    return testing::Response{.status = 201, .headers = {{"X-Seen", "yes"}}, .body = "pong:" + req.body};
  });
  {
    InNamespace in(client);
    ASSERT_TRUE(in.Joined());
    ASSERT_TRUE(panel.Start());
  }
  ASSERT_TRUE(install());
  const NativeEndpoint helper = endpoint();

  const std::string request = R"({"URL":")" + panel.URL("/api/v1/ping") +
                              R"(","Method":"POST","Headers":{"Content-Type":"text/plain"},"Body":"ping","MaxBytes":0})";
  // The helper makes the HTTPS request itself, and the reply carries the panel's status and body
  // back to the caller.
  Result<nativeReply> carried =
      rpc(helper, Background(), "control", NativePayload{{"http", *StrictJSON(request, request.size())}});
  ASSERT_TRUE(carried) << carried.error().Text() << log();
  ASSERT_TRUE(carried->HTTP);
  EXPECT_EQ(carried->HTTP->Status, 201);
  EXPECT_EQ(carried->HTTP->Body, "pong:ping");
  // Exactly one request arrived, and it carried the body the caller sent.
  ASSERT_EQ(panel.Requests().size(), 1u);
  EXPECT_EQ(panel.Requests()[0].body, "ping");

  // An artifact without a verified release behind it is refused over the real
  // socket and nothing is staged (the verified path, through dpkg, is covered
  // by the update installation tests). The staging directory is still made
  // root-owned and closed to others.
  const std::filesystem::path from = std::filesystem::path(::testing::TempDir()) / ("artifact-" + product);
  std::filesystem::create_directories(from);
  const std::string artifact = (from / "update.deb").string();
  // The contents are not a package, and the envelope below is plain text, so no release can verify
  // it.
  std::ofstream(artifact, std::ios::binary) << "not really a package\n";
  Result<nativeReply> staged = rpc(helper, Background(), "stage-update",
                                   NativePayload{{"artifactId", *nativeValue(std::string("kestrune-1.2.3"))},
                                                 {"artifactPath", *nativeValue(artifact)},
                                                 {"releaseEnvelope", *nativeValue(std::string("envelope-text"))}});
  // The artifact is removed before the assertions, so it is deleted even when one of them returns
  // early.
  std::filesystem::remove_all(from);
  ASSERT_FALSE(staged) << log();
  // The refusal must be a real error from the helper, not a cancelled call.
  EXPECT_NE(CodeOf(staged.error()), kCancelled);
  const std::string staging = "/var/lib/" + product + "/staging";
  struct stat dir {};
  // The staging directory may not exist yet. If it does, it must be root's, mode 0700, and empty;
  // "ls -A" also lists hidden entries.
  if (::lstat(staging.c_str(), &dir) == 0) {
    EXPECT_EQ(dir.st_uid, 0u);
    EXPECT_EQ(dir.st_mode & 07777, 0700u);
    std::string listing;
    ASSERT_TRUE(testing::RunCommand({"ls", "-A", staging}, &listing));
    EXPECT_EQ(listing, "") << "nothing staged";
  }
  // TearDown's uninstall must remove it all.
}

}  // namespace
}  // namespace kestrune
