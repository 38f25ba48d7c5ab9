/*
 * Exercises the probe layer piece by piece: target validation, latency rounding, the response
 * reader fed from a scripted ProbeSource, the SOCKS handshake against a socketpair preloaded with
 * server replies, cancellation codes, loopback port handout, and CoreRuntime loading and probing.
 * The runtime tests work in a fresh temporary directory where shell scripts are written as the
 * core and helper, and their SHA-256 digests go into the NativeManifest. Those scripts record
 * their pid, arguments, directory, environment and standard input to files that the assertions
 * read. Most tests are tables of cases run under SCOPED_TRACE, so a failure names its case.
 */
#include "core/network/probe.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Returns the 64-character lower-case hex SHA-256 of the bytes, the form the target and manifest
// digests take here; each byte gives its high nibble first, so 0x0f becomes "0f".
std::string sha256Hex(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Reads a whole file as bytes; a file that cannot be opened gives an empty string, which
// recordedPid relies on.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The expected body digest for targets built by target() unless a test passes another.
const std::string kDigest = sha256Hex("ok");

// Fields go in the order url, status, digest, failure domain, with status 204 and kDigest by
// default.
HealthTarget target(std::string url, std::string domain, int64_t status = 204, std::string digest = kDigest) {
  return {std::move(url), status, std::move(digest), std::move(domain)};
}

// Accepted sets have two or three targets on distinct non-empty failure domains, a 64-character
// lower-case digest, and a lower-case https URL with a host and no user information, query or
// fragment, even an empty one; statuses 204 and 299 pass while 199 and 302 fail, and every
// rejection carries kConfigurationRequired.
TEST(ProbeTargets, OnlyTwoOrThreeWellFormedTargetsPass) {
  const HealthTarget a = target("https://a.example/generate_204", "a");
  const HealthTarget b = target("https://b.example:8443/x", "b");
  const HealthTarget c = target("https://127.0.0.1/", "c");
  struct Case {
    std::string what;
    std::vector<HealthTarget> targets;
    bool ok;
  };
  // The same digest in capitals, which must be refused.
  std::string upperDigest = kDigest;
  for (char& ch : upperDigest) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  const std::vector<Case> cases = {
      {"two", {a, b}, true},
      {"three", {a, b, c}, true},
      {"one", {a}, false},
      {"four", {a, b, c, target("https://d.example/", "d")}, false},
      {"shared failure domain", {a, target("https://b.example/", "a")}, false},
      {"empty failure domain", {a, target("https://b.example/", "")}, false},
      {"status 302", {a, target("https://b.example/", "b", 302)}, false},
      {"status 199", {a, target("https://b.example/", "b", 199)}, false},
      {"status 299", {a, target("https://b.example/", "b", 299)}, true},
      {"upper-case digest", {a, target("https://b.example/", "b", 204, upperDigest)}, false},
      {"short digest", {a, target("https://b.example/", "b", 204, kDigest.substr(1))}, false},
      {"http", {a, target("http://b.example/", "b")}, false},
      {"scheme in capitals", {a, target("HTTPS://b.example/", "b")}, false},
      {"user information", {a, target("https://u@b.example/", "b")}, false},
      {"empty user information", {a, target("https://@b.example/", "b")}, false},
      {"query", {a, target("https://b.example/?x=1", "b")}, false},
      {"empty query", {a, target("https://b.example/?", "b")}, false},
      {"fragment", {a, target("https://b.example/#top", "b")}, false},
      {"no host", {a, target("https:///x", "b")}, false},
      {"not a URL", {a, target("b.example", "b")}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Status st = validateProbeTargets(k.targets);
    EXPECT_EQ(st.has_value(), k.ok);
    if (!st) {
      EXPECT_EQ(CodeOf(st.error()), kConfigurationRequired);
    }
  }
}

TEST(ProbeLatency, RoundsHalvesAwayFromZero) {
  EXPECT_EQ(probeLatencyMs(12500us), 13);
  EXPECT_EQ(probeLatencyMs(12499999ns), 12);
  EXPECT_EQ(probeLatencyMs(499us), 0);
  EXPECT_EQ(probeLatencyMs(500us), 1);
  EXPECT_EQ(probeLatencyMs(2s), 2000);
}

// A source that hands out the text in pieces of at most `piece` bytes, then a
// clean end (or an error when `cut`).
ProbeSource source(std::string text, size_t piece = 7, bool cut = false) {
  // The text and read position sit behind a shared pointer, so every copy of the returned function
  // reads from the same place.
  auto state = std::make_shared<std::pair<std::string, size_t>>(std::move(text), 0);
  return [state, piece, cut](char* buf, size_t n) -> Result<size_t> {
    auto& [t, at] = *state;
    // Once all text is handed out, each further call reports the end with 0 or, when cut, an IO
    // error, so a reader waiting for more fails instead.
    if (at == t.size()) {
      if (cut) return std::unexpected(Error::Other(ErrorKind::IO, "cut"));
      return size_t(0);
    }
    // A read gets the smallest of the caller's room, the piece size and what is left: with piece 7
    // and 20 bytes left, a 4096-byte request gets 7.
    const size_t k = std::min({n, piece, t.size() - at});
    std::copy_n(t.data() + at, k, buf);
    at += k;
    return k;
  };
}

// Encodes body in chunks of at most `chunk` bytes, with lower-case hex sizes that have no leading
// zeros, then ends with the zero chunk and an empty trailer section: "hello world" in fours gives
// sizes 4, 4 and 3, and 65536 bytes in ten-thousands gives six chunks sized 2710 and one sized
// 15a0.
std::string chunked(const std::string& body, size_t chunk) {
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < body.size(); i += chunk) {
    const size_t n = std::min(chunk, body.size() - i);
    std::string hex;
    // Digits are put in front, least significant first; n is never zero here, so hex is never
    // empty.
    for (size_t v = n; v > 0; v >>= 4) hex.insert(hex.begin(), kHex[v & 15]);
    out += hex + "\r\n" + body.substr(i, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// The body cap is exact: max is 65536 bytes and over is one byte more, and each framing must
// accept the first and refuse the second.
TEST(ProbeResponse, ReadsEachFramingWithinItsCaps) {
  const std::string max(65536, 'm');
  const std::string over(65537, 'o');
  struct Case {
    std::string what;
    std::string wire;
    int status;                       // 0: the head fails
    std::optional<std::string> body;  // nullopt: the body fails
    bool cut = false;                 // the stream ends without a clean close
  };
  // "until a cut" fails because the source errors where a clean end was expected; "endless chunk
  // line" fails on the 4096-byte line cap before its spaces could be trimmed; "many headers over
  // the cap" is well formed, so only the response cap in fill() can stop it.
  const std::vector<Case> cases = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok"},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", 200, "ok"},
      {"no reason", "HTTP/1.1 204\r\n\r\n", 204, ""},
      {"204 ignores a length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", 204, ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked("hello world", 4), 200,
       "hello world"},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", 200, "hello"},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nall of it", 200, "all of it"},
      {"until a cut", "HTTP/1.1 200 OK\r\n\r\nall of it", 200, std::nullopt, true},
      {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", 200, "x"},
      {"65536 by length", "HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n" + max, 200, max},
      {"65537 by length", "HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\n" + over, 200, std::nullopt},
      {"65536 chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(max, 10000), 200, max},
      {"65537 chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(over, 10000), 200,
       std::nullopt},
      {"65536 until close", "HTTP/1.1 200 OK\r\n\r\n" + max, 200, max},
      {"65537 until close", "HTTP/1.1 200 OK\r\n\r\n" + over, 200, std::nullopt},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc", 200, std::nullopt},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 200,
       std::nullopt},
      {"chunk size overflow",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000001\r\nx\r\n0\r\n\r\n", 200, std::nullopt},
      {"chunk longer than said", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhello\r\n0\r\n\r\n", 200,
       std::nullopt},
      {"chunked without its end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 200,
       std::nullopt},
      {"endless chunk line",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1" + std::string(5000, ' ') + "\r\nx\r\n0\r\n\r\n", 200,
       std::nullopt},
      {"unknown transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nx", 0, std::nullopt},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy", 0, std::nullopt},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", 0, std::nullopt},
      {"HTTP/2 status line", "HTTP/2 200\r\n\r\n", 0, std::nullopt},
      {"status not three digits", "HTTP/1.1 20 OK\r\n\r\n", 0, std::nullopt},
      {"header without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", 0, std::nullopt},
      {"endless header", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(200000, 'a'), 0, std::nullopt},
      {"head cut", "HTTP/1.1 200 OK\r\nContent-Le", 0, std::nullopt},
      {"many headers over the cap",
       [] {
         // Header lines of 107 bytes each repeat until the head passes 140000 bytes.
         std::string s = "HTTP/1.1 200 OK\r\n";
         while (s.size() < 140000) s += "X-A: " + std::string(100, 'b') + "\r\n";
         return s + "\r\n";
       }(),
       0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Pieces of 5000 bytes make longer heads and bodies span several fills, while short cases
    // arrive in one read.
    probeResponseReader reader(source(c.wire, 5000, c.cut));
    Result<int> status = reader.ReadHead();
    // A zero status means the head itself must fail, so ReadBody is not tried.
    if (c.status == 0) {
      EXPECT_FALSE(status);
      continue;
    }
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_EQ(*status, c.status);
    Result<std::string> body = reader.ReadBody();
    EXPECT_EQ(body.has_value(), c.body.has_value()) << (body ? "" : body.error().Text());
    if (body && c.body) {
      EXPECT_EQ(*body, *c.body);
    }
  }
}

// One-byte pieces make line() and take() call fill() once per byte; the body arrives as chunks
// "abc", "def" and "g".
TEST(ProbeResponse, SmallPiecesReadTheSame) {
  probeResponseReader reader(source("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked("abcdefg", 3), 1));
  ASSERT_EQ(reader.ReadHead().value_or(0), 200);
  EXPECT_EQ(reader.ReadBody().value_or("<failed>"), "abcdefg");
}

// The client's bytes after the greeting, for a server that answers `replies`.
struct SocksRun {
  // The handshake's result.
  Status status;
  // Every byte the client wrote, read from the server end after the client shut down writing.
  std::string sent;
};

// sv[0] is the client end handed to socksHandshake, and sv[1] plays the server with all its
// replies written up front.
SocksRun runSocks(std::string replies, std::string_view host, std::string_view port,
                  std::string_view user = "user", std::string_view password = "secret") {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The replies wait in the socket buffer; the client reads them in turn. The
  // server end is closed after them, so a client expecting more sees the end.
  EXPECT_EQ(::write(sv[1], replies.data(), replies.size()), ssize_t(replies.size()));
  ::shutdown(sv[1], SHUT_WR);
  // The handshake runs on this thread, and each server answer it reads comes from the preloaded
  // replies.
  SocksRun r{socksHandshake(sv[0], user, password, host, port), {}};
  ::shutdown(sv[0], SHUT_WR);
  char buf[1024];
  // Reading stops at the end produced by the shutdown of sv[0] above.
  for (ssize_t n; (n = ::read(sv[1], buf, sizeof buf)) > 0;) r.sent.append(buf, size_t(n));
  ::close(sv[0]);
  ::close(sv[1]);
  return r;
}

TEST(ProbeSocks, SpeaksUsernamePasswordAndAlwaysADomainName) {
  using namespace std::string_literals;
  // A server choosing method 2, followed by an authentication reply of 1, 0, after which the
  // passing cases go on to connect.
  const std::string ok = "\x05\x02"s + "\x01\x00"s;
  // The client offers one method, 2, then sends version 1 with length-prefixed "user" and
  // "secret"; its connect request carries address type 3, a length byte (9 for "a.example") and a
  // big-endian port, where 0x01bb is 443 when no port is given and 0x20fb is 8443.
  const std::string greetAuth = "\x05\x01\x02"s + "\x01\x04user\x06secret"s;
  struct Case {
    std::string what;
    std::string replies;
    std::string host, port;
    bool ok;
    std::string sent;  // empty: not checked
  };
  // The connect replies are sized by address type: four address bytes for type 1, sixteen for type
  // 4, or a length byte and the name for type 3, each followed by two port bytes; an empty name,
  // an unknown type or a short reply fails, while port zero, a port above 65535 and a 256-byte
  // host fail after authentication with nothing more sent.
  const std::vector<Case> cases = {
      {"default port", ok + "\x05\x00\x00\x01"s + "\x7f\x00\x00\x01\x01\xbb"s, "a.example", "", true,
       greetAuth + "\x05\x01\x00\x03\x09"s + "a.example\x01\xbb"s},
      {"port 8443", ok + "\x05\x00\x00\x01"s + "\x7f\x00\x00\x01\x20\xfb"s, "a.example", "8443", true,
       greetAuth + "\x05\x01\x00\x03\x09"s + "a.example\x20\xfb"s},
      {"an address goes as a name", ok + "\x05\x00\x00\x04"s + std::string(16, '\0') + "\x01\xbb"s, "127.0.0.1", "",
       true, greetAuth + "\x05\x01\x00\x03\x09"s + "127.0.0.1\x01\xbb"s},
      {"bound name", ok + "\x05\x00\x00\x03\x03"s + "abc\x01\xbb"s, "a.example", "", true, ""},
      {"no password method", "\x05\x00"s, "a.example", "", false, "\x05\x01\x02"s},
      {"password refused", "\x05\x02\x01\x01"s, "a.example", "", false, greetAuth},
      {"connect refused", ok + "\x05\x05\x00\x01"s + std::string(6, '\0'), "a.example", "", false, ""},
      {"empty bound name", ok + "\x05\x00\x00\x03\x00"s + "\x01\xbb"s, "a.example", "", false, ""},
      {"unknown address type", ok + "\x05\x00\x00\x07"s + std::string(6, '\0'), "a.example", "", false, ""},
      {"reply cut short", ok + "\x05\x00\x00\x01\x7f"s, "a.example", "", false, ""},
      {"port zero", ok, "a.example", "0", false, greetAuth},
      {"port too large", ok, "a.example", "65536", false, greetAuth},
      {"host too long", ok, std::string(256, 'h'), "", false, greetAuth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SocksRun r = runSocks(c.replies, c.host, c.port);
    EXPECT_EQ(r.status.has_value(), c.ok) << (r.status ? "" : r.status.error().Text());
    if (!c.sent.empty()) {
      EXPECT_EQ(r.sent, c.sent);
    }
  }
  // Bad input is reported as kInvalidInput, both for port 0 after authentication and for an empty
  // user name once the server picks method 2.
  EXPECT_EQ(CodeOf(runSocks(ok, "a.example", "0").status.error()), kInvalidInput);
  EXPECT_EQ(CodeOf(runSocks("\x05\x02"s, "a.example", "", "", "pw").status.error()), kInvalidInput);
}

// probeError reports kConnectTimeout while ctx is live and kCancelled once ctx is cancelled.
TEST(ProbeError, CancelledOnlyOnceTheScopeEnded) {
  Context ctx = NewContext(Background());
  EXPECT_EQ(CodeOf(probeError(ctx)), kConnectTimeout);
  ctx.Cancel();
  EXPECT_EQ(CodeOf(probeError(ctx)), kCancelled);
}

TEST(ProbePort, IsAFreeLoopbackPort) {
  // Expects a port from 1024 to 65535 that stays held until released.
  Result<int> port = availableProbePort();
  ASSERT_TRUE(port);
  EXPECT_GE(*port, 1024);
  EXPECT_LE(*port, 65535);
  releaseProbePort(*port);
}

TEST(ProbePort, NoTwoProbesHoldOnePort) {
  // The system hands out a port just closed again soon: among this many a
  // repeat is all but certain unless held ports are skipped.
  std::set<int> held;
  // Each port handed out while the earlier ones are still held must be new.
  for (int i = 0; i < 3000; ++i) {
    Result<int> port = availableProbePort();
    ASSERT_TRUE(port);
    EXPECT_TRUE(held.insert(*port).second) << *port << " handed out twice";
  }
  for (int port : held) releaseProbePort(port);
  // A released port may be handed out again.
  Result<int> again = availableProbePort();
  ASSERT_TRUE(again);
  releaseProbePort(*again);
}


ProxyNode ssNode() {
  ProxyNode n;
  n.ID = n.ConnectionFingerprint = std::string(64, 'a');
  n.Name = "SS";
  n.Protocol = "shadowsocks";
  n.Host = "127.0.0.1";
  n.Port = 9;
  n.Credential = "secret";
  n.Method = "aes-256-gcm";
  n.Transport = "tcp";
  n.Security = "none";
  n.Compatible = n.TCP = n.UDP = true;
  n.IPv6 = "unknown";
  return n;
}

// A native directory with stand-in executables (shell scripts) and a manifest
// listing their digests.
class CoreRuntimeTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's and creates a fresh directory; the linux-x64 subdirectory is where
  // put() writes and where the manifest's linux-x64 entries are looked up.
  void SetUp() override {
    char tmpl[] = "/tmp/kestrune-probe-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/linux-x64");
  }
  // Removes the directory with every script, record and input the cores wrote.
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the script, makes it executable and returns its digest for listing in a manifest; a
  // later put can alter a file after a runtime has loaded it.
  std::string put(const std::string& name, const std::string& script) {
    const std::string path = dir_ + "/linux-x64/" + name;
    std::ofstream(path, std::ios::binary) << script;
    ::chmod(path.c_str(), 0755);
    return sha256Hex(script);
  }
  NativeManifest manifest(std::vector<NativeComponent> components) {
    NativeManifest m;
    m.Components = std::move(components);
    return m;
  }
  // A core that writes its pid, arguments, directory, environment and input
  // to files, then runs `then`.
  std::string recorder(const std::string& then) {
    // The pid goes to a temp file that is renamed into place, so recordedPid never reads a partial
    // number; the sorted environment follows the args and cwd lines, so every variable line comes
    // after a newline, which the tests search for.
    return "#!/bin/sh\n"
           "echo $$ > " + dir_ + "/pid.tmp; mv " + dir_ + "/pid.tmp " + dir_ + "/pid\n"
           "{ echo \"args:$*\"; echo \"cwd:$(pwd)\"; env | sort; } > " + dir_ + "/record\n" +
           then + "\n";
  }
  // Loads a runtime whose manifest lists only the core, named xray, with the digest of coreScript.
  Result<CoreRuntime> load(const std::string& coreScript) {
    return LoadCoreRuntime(dir_, manifest({{"linux-x64", "core", "xray", put("xray", coreScript)}}));
  }
  // Returns -1 when no core wrote its pid.
  pid_t recordedPid() {
    const std::string text = fileText(dir_ + "/pid");
    return text.empty() ? -1 : std::stoi(text);
  }
  // Two targets that pass validation, on distinct failure domains, so a probe goes on to start the
  // core.
  std::vector<HealthTarget> targets() {
    return {target("https://127.0.0.1:9/a", "a"), target("https://127.0.0.1:9/b", "b")};
  }

  std::string dir_;
};

// Each case writes a manifest over the same xray file: an entry for another platform only, a wrong
// digest, or a listed helper with no file fails with kComponentsUnavailable. Among entries of one
// platform and type the later one counts, and a rules entry is ignored. A loaded runtime points at
// linux-x64/xray and has no helper path.
TEST_F(CoreRuntimeTest, LoadsOnlyWhatTheManifestVouchesFor) {
  const std::string core = put("xray", "#!/bin/sh\nexit 0\n");
  const std::string other = sha256Hex("another file");
  struct Case {
    std::string what;
    std::vector<NativeComponent> components;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"the core", {{"linux-x64", "core", "xray", core}}, true},
      {"no core listed", {}, false},
      {"another target only", {{"darwin-x64", "core", "xray", core}}, false},
      {"altered core", {{"linux-x64", "core", "xray", other}}, false},
      {"a later entry replaces", {{"linux-x64", "core", "xray", other}, {"linux-x64", "core", "xray", core}}, true},
      {"and wins", {{"linux-x64", "core", "xray", core}, {"linux-x64", "core", "xray", other}}, false},
      {"other types ignored", {{"linux-x64", "core", "xray", core}, {"linux-x64", "rules", "x", other}}, true},
      {"helper listed but missing", {{"linux-x64", "core", "xray", core}, {"linux-x64", "helper", "helper", core}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<CoreRuntime> rt = LoadCoreRuntime(dir_, manifest(c.components));
    EXPECT_EQ(rt.has_value(), c.ok);
    if (!rt) {
      EXPECT_EQ(CodeOf(rt.error()), kComponentsUnavailable);
    } else {
      EXPECT_EQ(rt->Executable, dir_ + "/linux-x64/xray");
      EXPECT_TRUE(rt->helperPath.empty());
    }
  }
}

// One target fails validation inside Probe before the core starts, which the absent record file
// shows.
TEST_F(CoreRuntimeTest, TargetsAreCheckedBeforeAnythingStarts) {
  Result<CoreRuntime> rt = load(recorder("exit 0"));
  ASSERT_TRUE(rt);
  std::vector<HealthTarget> one = {targets()[0]};
  Result<ProbeResult> r = rt->Probe(Background(), ssNode(), one);
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), kConfigurationRequired);
  EXPECT_FALSE(fs::exists(dir_ + "/record"));
}

// Changing the file after loading makes the next Probe fail with kComponentsUnavailable without
// running it, so the digest is checked at probe time as well as at load.
TEST_F(CoreRuntimeTest, FilesAreHashedAgainForEveryProbe) {
  Result<CoreRuntime> rt = load(recorder("exit 0"));
  ASSERT_TRUE(rt);
  put("xray", recorder("exit 0") + "# changed\n");
  Result<ProbeResult> r = rt->Probe(Background(), ssNode(), targets());
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), kComponentsUnavailable);
  EXPECT_FALSE(fs::exists(dir_ + "/record"));
}

TEST_F(CoreRuntimeTest, CoreStartsWithExactlyItsArgumentsDirectoryAndEnvironment) {
  // The core saves its standard input and exits with 3 without listening.
  Result<CoreRuntime> rt = load(recorder("cat > " + dir_ + "/input; exit 3"));
  ASSERT_TRUE(rt);
  const auto start = std::chrono::steady_clock::now();
  Result<ProbeResult> r = rt->Probe(Background(), ssNode(), targets());
  // A core that ends before listening ends the probe without waiting for the
  // budget: a probe that waited for it would end CANCELLED, and no sooner.
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), kComponentsUnavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kProbeBudget);

  const std::string record = fileText(dir_ + "/record");
  // The arguments are exactly "run -format json -config stdin", and the configuration arrives on
  // standard input, which the core saved.
  EXPECT_NE(record.find("args:run -format json -config stdin:\n"), std::string::npos) << record;
  EXPECT_NE(record.find("cwd:" + dir_ + "/linux-x64\n"), std::string::npos) << record;
  // The environment holds LANG=C and the asset location pointing at the platform directory, while
  // PATH, HOME and SSL_CERT_FILE from the test's environment are absent.
  EXPECT_NE(record.find("\nLANG=C\n"), std::string::npos) << record;
  EXPECT_NE(record.find("\nXRAY_LOCATION_ASSET=" + dir_ + "/linux-x64\n"), std::string::npos) << record;
  for (std::string_view inherited : {"PATH=", "HOME=", "SSL_CERT_FILE="}) {
    EXPECT_EQ(record.find("\n" + std::string(inherited)), std::string::npos) << inherited;
  }
  const std::string input = fileText(dir_ + "/input");
  // The configuration names both the socks protocol and the node's shadowsocks protocol.
  EXPECT_NE(input.find(R"("protocol":"socks")"), std::string::npos) << input;
  EXPECT_NE(input.find(R"("protocol":"shadowsocks")"), std::string::npos) << input;
}

// With a helper listed, Probe runs the helper instead of the core, in the platform directory, with
// "probe-core" and the test process's pid as arguments and the configuration on standard input;
// the helper exits without listening, so the probe fails.
TEST_F(CoreRuntimeTest, HelperProbeModeTakesTheCoresPlace) {
  const std::string core = put("xray", "#!/bin/sh\nexit 0\n");
  const std::string helper = put("helper", recorder("cat > " + dir_ + "/input; exit 0"));
  Result<CoreRuntime> rt = LoadCoreRuntime(
      dir_, manifest({{"linux-x64", "helper", "helper", helper}, {"linux-x64", "core", "xray", core}}));
  ASSERT_TRUE(rt) << rt.error().Text();
  EXPECT_EQ(rt->helperPath, dir_ + "/linux-x64/helper");
  Result<ProbeResult> r = rt->Probe(Background(), ssNode(), targets());
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), kComponentsUnavailable);
  const std::string record = fileText(dir_ + "/record");
  EXPECT_NE(record.find("args:probe-core " + std::to_string(::getpid()) + "\n"), std::string::npos) << record;
  EXPECT_NE(record.find("cwd:" + dir_ + "/linux-x64\n"), std::string::npos) << record;
  EXPECT_NE(fileText(dir_ + "/input").find(R"("protocol":"socks")"), std::string::npos);

  // An altered helper stops every probe.
  put("helper", recorder("exit 0") + "# changed\n");
  // The helper's digest is checked again at probe time too, so its altered file fails the next
  // Probe.
  r = rt->Probe(Background(), ssNode(), targets());
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), kComponentsUnavailable);
}

// The caller's scope times out after 400 ms while the core never listens; Probe must return
// kCancelled no sooner than that and before kProbeBudget, and the core must be gone afterwards. A
// core that ignores SIGTERM keeps Probe at least a further 300 ms but is still ended.
TEST_F(CoreRuntimeTest, ACoreThatNeverListensIsStoppedWithTheCallersScope) {
  struct Case {
    std::string what;
    std::string then;
    std::chrono::milliseconds atLeast;  // after the scope ends
  };
  const std::vector<Case> cases = {
      {"ends on SIGTERM", "exec sleep 30", 0ms},
      {"ignores SIGTERM", "trap '' TERM; while :; do sleep 1; done", 300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir_ + "/pid");
    Result<CoreRuntime> rt = load(recorder(c.then));
    ASSERT_TRUE(rt);
    // Taken before the deadline is armed, so the lower bound cannot fall short.
    const auto start = std::chrono::steady_clock::now();
    Context caller = WithTimeout(Background(), SystemClock(), 400ms);
    Result<ProbeResult> r = rt->Probe(caller, ssNode(), targets());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), kCancelled);
    EXPECT_GE(took, 400ms + c.atLeast);
    // Short of the probe's own budget, which ends with the same code: the
    // caller's scope stopped it, not the budget.
    EXPECT_LT(took, kProbeBudget);
    const pid_t pid = recordedPid();
    ASSERT_GT(pid, 0);
    // kill with signal 0 only checks that the pid exists, so failing means no process has that pid
    // any more.
    EXPECT_NE(::kill(pid, 0), 0) << "the core still runs";
  }
}
}  // namespace
}  // namespace kestrune
