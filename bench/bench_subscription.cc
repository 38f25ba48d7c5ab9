// A subscription of the maximum 5000 links of every kind, base64-wrapped as
// panels send it, parsed with ids; reports links per second and the peak
// memory of one parse against the body size.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "bench/alloc_counter.h"
#include "core/network/subscription.h"
#include "testing/signer.h"


namespace {

// Every base64 in this file uses Base64Std with its flag set to true.
std::string base64(std::string_view bytes) { return kestrune::testing::Base64Std(bytes, true); }

// Emits 32 random hex digits with a dash before positions 8, 12, 16 and 20, giving 8-4-4-4-12, 36
// characters in all.
std::string uuid(std::mt19937_64& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) s.push_back('-');
    s.push_back(kHex[rng() % 16]);
  }
  return s;
}

// 5000 links: VMess, VLESS REALITY and TLS, Trojan and Shadowsocks, with the
// names, escapes and parameters real panels write, a few broken or unsupported.
const std::string& body() {
  static const std::string b = [] {
    // The fixed seed makes the body identical on every run.
    std::mt19937_64 rng(7);
    const char* regions[] = {"🇭🇰 香港", "🇯🇵 日本", "🇸🇬 新加坡", "🇺🇸 美国", "🇹🇼 台湾", "🇰🇷 韩国"};
    const char* regionsEscaped[] = {"%F0%9F%87%AD%F0%9F%87%B0%20%E9%A6%99%E6%B8%AF",
                                    "%F0%9F%87%AF%F0%9F%87%B5%20%E6%97%A5%E6%9C%AC",
                                    "%F0%9F%87%B8%F0%9F%87%AC%20%E6%96%B0%E5%8A%A0%E5%9D%A1"};
    std::string text;
    for (int i = 0; i < 5000; ++i) {
      const std::string host = "n" + std::to_string(i) + ".edge.example.com";
      // Ports fall between 443 and 20442.
      const std::string port = std::to_string(443 + int(rng() % 20000));
      // Per 20 links: six VMess, five VLESS REALITY, three VLESS TLS, three Trojan, two
      // Shadowsocks and one odd case. Over 5000 links that is 1500, 1250, 750, 750 and 500, plus
      // 250 odd cases.
      switch (i % 20) {
        case 0: case 1: case 2: case 3: case 4: case 5: {
          // The VMess link carries a JSON object that is then base64-encoded.
          std::string j = R"({"v":"2","ps":")" + std::string(regions[rng() % 6]) + " " + std::to_string(i) +
                          R"( | IEPL","add":")" + host + R"(","port":")" + port + R"(","id":")" + uuid(rng) +
                          R"(","aid":"0","scy":"auto","net":"ws","type":"none","host":"cdn)" +
                          std::to_string(i) + R"(.example.com","path":"/ray?ed=2048","tls":"tls","sni":")" +
                          host + R"(","alpn":"","fp":"chrome"})";
          text += "vmess://" + base64(j);
          break;
        }
        case 6: case 7: case 8: case 9: case 10:
          text += "vless://" + uuid(rng) + "@" + host + ":" + port +
                  "?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.microsoft.com&fp=chrome"
                  "&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sid=6ba85179e30d4fc2&type=tcp&headerType=none#" +
                  regionsEscaped[rng() % 3] + "%20" + std::to_string(i);
          break;
        case 11: case 12: case 13:
          text += "vless://" + uuid(rng) + "@" + host + ":" + port + "?security=tls&sni=" + host +
                  "&type=tcp#VLESS%20" + std::to_string(i);
          break;
        case 14: case 15: case 16:
          // The Trojan password carries a percent-escaped character.
          text += "trojan://p%40ss" + std::to_string(rng() % 100000) + "@" + host + ":" + port + "?sni=" + host +
                  "&allowInsecure=0#" + regionsEscaped[rng() % 3] + "%20Trojan%20" + std::to_string(i);
          break;
        case 17: case 18:
          text += "ss://" + base64("aes-256-gcm:" + uuid(rng)) + "@" + host + ":" + port + "#SS%20" +
                  std::to_string(i);
          break;
        default:
          // i % 40 == 19 picks hysteria2 for i = 19, 59 and so on (125 links). i = 39, 79 and so
          // on give 125 broken VLESS links.
          text += i % 40 == 19 ? "hysteria2://" + uuid(rng) + "@" + host + ":" + port + "?sni=" + host
                               : "vless://broken@" + host + ":" + port;
          break;
      }
      text += "\n";
    }
    // The whole list is base64-encoded again and cut into 76-character lines, each ending in CRLF.
    // The last line may be shorter.
    const std::string encoded = base64(text);
    std::string wrapped;
    for (size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n";
    return wrapped;
  }();
  return b;
}

void BM_ParseSubscription(benchmark::State& state) {
  const std::string& b = body();
  // hysteria2 is not among the listed kinds.
  const kestrune::SubscriptionOptions options{
      {"vless-tls", "vless-reality", "vmess-ws-tls", "trojan-tls", "shadowsocks-aead"}, true, false,
      "v2board-explicit-v1"};
  // One counted parse for the peak: what it allocates above what was live.
  kestrune::Result<kestrune::ParsedNodes> counted = kestrune::ParsedNodes{};
  const int64_t peak = benchalloc::Measure([&] { counted = kestrune::ParseSubscription(b, options); }).peak;
  if (!counted) {
    state.SkipWithError("refused");
    return;
  }
  // The counts are taken before the counted result is cleared.
  const size_t nodes = counted->Nodes.size(), quarantined = counted->Quarantined.size();
  counted = {};
  for (auto _ : state) {
    auto parsed = kestrune::ParseSubscription(b, options);
    benchmark::DoNotOptimize(parsed);
  }
  // Counts all 5000 links, broken and unsupported ones included.
  state.SetItemsProcessed(int64_t(state.iterations() * 5000));  // links per second
  state.SetBytesProcessed(int64_t(state.iterations() * b.size()));
  // Sizes are in MiB of 1,048,576 bytes.
  state.counters["body_MiB"] = double(b.size()) / (1 << 20);
  state.counters["peak_MiB"] = double(peak) / (1 << 20);
  // Peak allocation over body size: a 6 MiB peak on a 2 MiB body reports 3.
  state.counters["peak_x_body"] = double(peak) / double(b.size());
  state.counters["nodes"] = double(nodes);
  state.counters["quarantined"] = double(quarantined);
}

}  // namespace

BENCHMARK(BM_ParseSubscription)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
