// Runs the session-key provider once in a process of its own, for the GUI
// tests: each run gets a fresh connection to whatever session bus its
// environment names.
//
//   secret_probe <appId> <boundMs> key <create|read> [endMs] ->  "key <64 hex>" | "unavailable"
//     (with endMs, the calls' context ends after that long, as at a quit)
//   secret_probe <appId> <boundMs> write <64 hex>      ->  "written" | "refused <error>"
//   secret_probe <appId> <boundMs> save <file> <token> ->  "saved <mode>" | "failed <mode>"
//   secret_probe <appId> <boundMs> load <file>         ->  "loaded <mode> <token>" | "none <mode>" | "failed <mode>"
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/foundation/sessionstore.h"
#include "shell/keys/secret.h"

using namespace kestrune;

namespace {

Persisted record(const std::string& token) {
  Persisted p;
  p.SchemaVersion = 1;
  p.ProductID = "kestrune-network";
  p.Environment = "production";
  p.Session = Session{"u-1", "user@example.com", token, "generation-1"};
  p.TimeUpper = 1768465900000;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: secret_probe <appId> <boundMs> <key|save|load> <arg> [token]\n");
    return 2;
  }
  const std::string appID = argv[1], op = argv[3], arg = argv[4];
  Context ends = NewContext(Background());
  std::jthread ender;
  if (op == "key" && argc >= 6) {
    ender = std::jthread([ends, ms = std::stoll(argv[5])]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      ends.Cancel();
    });
  }
  auto provider = std::make_shared<SystemKeyProvider>(
      appID, libsecretService(std::chrono::milliseconds(std::stoll(argv[2])), ends));
  if (op == "key") {
    Result<std::string> key = provider->Key(arg == "create");
    if (!key) {
      std::printf("unavailable\n");
      return 0;
    }
    std::string hex;
    for (unsigned char c : *key) {
      static const char digits[] = "0123456789abcdef";
      hex.push_back(digits[c >> 4]);
      hex.push_back(digits[c & 15]);
    }
    std::printf("key %s\n", hex.c_str());
    return 0;
  }
  if (op == "write") {
    std::string bytes;
    for (size_t i = 0; i + 1 < arg.size(); i += 2) bytes.push_back(char(std::stoi(arg.substr(i, 2), nullptr, 16)));
    auto secrets = libsecretService(std::chrono::milliseconds(std::stoll(argv[2])), ends);
    Status st = writeSystemSecret(*secrets, appID, std::string(kSessionKeyAccount), bytes);
    if (st) {
      std::printf("written\n");
    } else {
      std::printf("refused %s\n", st.error().Text().c_str());
    }
    return 0;
  }
  auto store = NewSecureStore(arg, provider);
  Result<std::optional<Persisted>> loaded = store->Load();
  if (op == "save" && argc >= 6) {
    Status st = store->Save(record(argv[5]));
    std::printf("%s %s\n", st ? "saved" : "failed", store->Mode().c_str());
    return 0;
  }
  if (op == "load") {
    if (!loaded) {
      std::printf("failed %s\n", store->Mode().c_str());
    } else if (!*loaded) {
      std::printf("none %s\n", store->Mode().c_str());
    } else {
      std::printf("loaded %s %s\n", store->Mode().c_str(), (*loaded)->Session.Token.c_str());
    }
    return 0;
  }
  std::fprintf(stderr, "secret_probe: unknown operation %s\n", op.c_str());
  return 2;
}
