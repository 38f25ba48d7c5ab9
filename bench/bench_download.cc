// A 100 MiB package from the loopback update host: the download manager
// (transfer, flush, digest check and rename) against the curl program
// fetching the same URL into a file beside it, in the same run. Also the peak
// heap of one download, which must not grow with the package.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/alloc_counter.h"
#include "core/service/download.h"
#include "core/service/download_transport.h"
#include "testing/test_ca.h"
#include "testing/update_host.h"

namespace {

namespace fs = std::filesystem;
using kestrune::testing::UpdateHost;

constexpr size_t kPackageBytes = size_t{100} << 20;

// The host runs in a child process, so its own copies of the package never
// count in the client's heap.
struct Host {
  std::string bundle, url;
  kestrune::BuildConfig build;
  kestrune::Artifact artifact;
  fs::path dir = fs::temp_directory_path() / ("bench-download-" + std::to_string(::getpid()));
  ~Host() { fs::remove_all(dir); }
};

Host* hostInfo = nullptr;
Host& host() { return *hostInfo; }

// Starts the host in a child that lives until the parent closes its end of
// the pipe; returns the child's view of it.
Host* startHost() {
  int toParent[2], toChild[2];
  if (::pipe(toParent) != 0 || ::pipe(toChild) != 0) std::abort();
  if (::fork() == 0) {
    ::close(toParent[0]);
    ::close(toChild[1]);
    kestrune::testing::TestCA ca;
    UpdateHost h(ca, UpdateHost::Package(kPackageBytes));
    if (!h.Start()) std::_Exit(1);
    const std::string info = ca.BundlePath() + "\n" + h.PrimaryOrigin() + "\n" + h.MirrorOrigin() + "\n" +
                             h.PackageURL() + "\n" + h.SHA256() + "\n";
    if (::write(toParent[1], info.data(), info.size()) != static_cast<ssize_t>(info.size())) std::_Exit(1);
    char c;
    while (::read(toChild[0], &c, 1) > 0) {
    }
    std::_Exit(0);
  }
  ::close(toParent[1]);
  ::close(toChild[0]);  // toChild[1] stays open until this process ends
  std::string text;
  char buf[4096];
  ssize_t n;
  while (std::count(text.begin(), text.end(), '\n') < 5 && (n = ::read(toParent[0], buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<size_t>(n));
  }
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  if (lines.size() < 5) std::abort();
  auto* h = new Host;
  h->bundle = lines[0];
  h->url = lines[3];
  h->build.TrustedUpdateOrigins = {lines[1], lines[2]};
  h->artifact = kestrune::Artifact{.ID = "kestrune-network-linux-x64-1.5.0", .Version = "1.5.0", .Platform = "linux",
                                   .Arch = "x64", .Format = "deb", .MinimumOS = "12", .URL = lines[3],
                                   .Bytes = static_cast<int64_t>(kPackageBytes), .SHA256 = lines[4],
                                   .UnpackedBytes = 1, .BackupBytes = 0, .CoreVersion = "4.34.0",
                                   .CoreSHA256 = std::string(64, 'c'), .HelperProtocol = 1,
                                   .SignatureIdentity = "Kestrune Test Packaging"};
  fs::create_directories(h->dir);
  return h;
}

void BM_CurlProgram(benchmark::State& state) {
  Host& h = host();
  const std::string out = (h.dir / "curl.deb").string();
  const std::string cmd = "curl -sS --fail --cacert '" + h.bundle + "' -o '" + out + "' '" + h.url + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
    fs::remove(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageBytes));
}

void BM_ArtifactDownload(benchmark::State& state) {
  Host& h = host();
  const kestrune::Artifact artifact = h.artifact;
  int64_t peak = 0;
  double transferSeconds = 0;
  for (auto _ : state) {
    fs::remove_all(h.dir / "updates");
    kestrune::ArtifactDownload manager(
        (h.dir / "updates").string(), h.build,
        std::make_shared<kestrune::HTTPSDownloadTransport>(h.bundle),
        [] { return kestrune::SystemClock().WallMs(); }, kestrune::diskFreeBytes);
    if (!manager.Select(artifact)) state.SkipWithError("select failed");
    // When the last byte is on disk and flushed: the digest check follows.
    std::chrono::steady_clock::time_point verifying{};
    manager.OnChange([&] {
      if (verifying == std::chrono::steady_clock::time_point{} && manager.View().Status == "verifying") {
        verifying = std::chrono::steady_clock::now();
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const benchalloc::Usage use = benchalloc::Measure([&] { (void)manager.Start(kestrune::Background()); });
    transferSeconds += std::chrono::duration<double>(verifying - start).count();
    if (manager.View().Status != "ready") state.SkipWithError("download did not end ready");
    peak = std::max(peak, use.peak);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageBytes));
  state.counters["peak_heap_KiB"] = static_cast<double>(peak) / 1024;
  state.counters["transfer_MiBps"] =
      static_cast<double>(state.iterations()) * (kPackageBytes >> 20) / std::max(transferSeconds, 1e-9);
}

BENCHMARK(BM_CurlProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ArtifactDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  hostInfo = startHost();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete hostInfo;
  return 0;
}
