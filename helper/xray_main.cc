// native/linux-x64/xray: checks the probe configuration on standard input and
// replaces itself with v2ray, so the caller's process group, signals and exit
// status are v2ray's own. Anything it refuses ends here, with nothing started.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "helper/launcher.h"

#ifndef KESTRUNE_CORE_PATH
#define KESTRUNE_CORE_PATH "/usr/bin/v2ray"
#endif

namespace {

int fail(const std::string& line) {
  std::fprintf(stderr, "xray: %s\n", line.c_str());
  return 1;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrune;
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!ValidLauncherArgs(args)) return fail("usage: xray run -format json -config stdin:");

  Result<std::string> input = ReadAllBounded(STDIN_FILENO, kCoreConfigMaxBytes);
  if (!input) return fail("refused: " + input.error().Text());
  Result<CoreConfig> config = PrepareCoreConfig(*input);
  if (!config) return fail("refused: " + config.error().Text());
  for (const std::string& note : config->notes) std::fprintf(stderr, "xray: note: %s\n", note.c_str());

  // v2ray reads "stdin:" to its end: a sealed in-memory file holds exactly
  // the checked text, whatever the caller still had on the pipe.
  const int fd = ::memfd_create("core-config", MFD_ALLOW_SEALING);
  if (fd < 0 || !writeAll(fd, config->text) || ::lseek(fd, 0, SEEK_SET) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0 ||
      ::dup2(fd, STDIN_FILENO) != STDIN_FILENO) {
    return fail(std::string("cannot hand the configuration over: ") + std::strerror(errno));
  }
  ::close(fd);

  std::vector<std::string> coreArgs = CoreArgs(KESTRUNE_CORE_PATH);
  std::vector<char*> cargv;
  for (std::string& a : coreArgs) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::fflush(stderr);
  ::execv(cargv[0], cargv.data());
  return fail(std::string("cannot start ") + KESTRUNE_CORE_PATH + ": " + std::strerror(errno));
}
