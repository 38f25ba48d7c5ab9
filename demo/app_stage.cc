/*
 * Copies a build tree's client, native components, manifest and build configuration into a stage
 * directory owned by root. StageAppRoot clears any earlier stage, makes its top directory 0700 and
 * calls fill. fill reads and checks every source before writing anything, then copies the client,
 * then each listed component through digest verification, and last the manifest and configuration
 * bytes it already holds. Only after a complete fill is the top directory chowned to root and
 * opened to 0755; any failure removes the whole stage.
 */
#include "demo/app_stage.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/foundation/json.h"
#include "core/network/native.h"
#include "helper/install.h"
#include "helper/trusted_files.h"

namespace kestrune::demo {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kResources = "share/kestrune";
constexpr std::string_view kManifest = "native-manifest.json";
// The client is larger than what the helper's checked copies take.
constexpr size_t kClientMaxBytes = size_t(1) << 30;

Error unavailable(std::string text) { return Error::Wrap(std::move(text), Error::App(kComponentsUnavailable)); }
Error storage(std::string text) { return Error::Wrap(std::move(text), Error::App(kStorageFailed)); }

// A relative path of plain names: a manifest's file must stay inside the tree.
bool plainRelative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  // Iterating a path yields each of its names: "native/linux-x64/helper" passes,
  // "../../../outside/helper" fails at its first "..", and a trailing slash yields an empty last
  // name and is refused.
  for (const auto& name : fs::path(path)) {
    if (name.empty() || name == "." || name == "..") return false;
  }
  return true;
}

Result<FileHandle> openSource(const fs::path& path, size_t maxBytes) {
  // O_NONBLOCK keeps the open of a FIFO from hanging; the S_ISREG check then refuses it like any
  // other file that is not regular.
  FileHandle file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) >= maxBytes) {
    return std::unexpected(unavailable(path.string() + " is missing or not a file: run make build first"));
  }
  return file;
}

// Each directory of `relative` below base, made root's 0755 whatever the umask.
Status makeDirs(const fs::path& base, const fs::path& relative) {
  fs::path at = base;
  for (const auto& name : relative) {
    at /= name;
    // EEXIST is accepted because parents such as share are walked again for each component. chmod
    // runs anyway, because the umask cuts mkdir's mode and an existing directory keeps its old
    // mode.
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return Fail(storage("cannot make " + at.string()));
    if (::chmod(at.c_str(), 0755) != 0) return Fail(storage("cannot make " + at.string()));
  }
  return Ok();
}

Status writeCopy(const FileHandle& from, const fs::path& to, mode_t mode) {
  // O_EXCL and O_NOFOLLOW refuse any file or symlink already at the target; 0600 hides the partial
  // copy until owner and mode are set after the data.
  FileHandle out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0 || ::lseek(from.get(), 0, SEEK_SET) != 0) return Fail(storage("cannot create " + to.string()));
  for (;;) {
    // With a null offset, sendfile advances the source's own offset, so each call continues where
    // the last stopped, in chunks of up to 16777216 bytes, until 0 marks end of file.
    const ssize_t n = ::sendfile(out.get(), from.get(), nullptr, size_t(1) << 24);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(storage("cannot copy to " + to.string()));
    if (n == 0) break;
  }
  if (::fchown(out.get(), 0, 0) != 0 || ::fchmod(out.get(), mode) != 0) return Fail(storage("cannot own " + to.string()));
  return Ok();
}

Status writeBytes(const fs::path& to, std::string_view bytes) {
  FileHandle out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return Fail(storage("cannot create " + to.string()));
  while (!bytes.empty()) {
    const ssize_t n = ::write(out.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure instead of looping forever.
    if (n <= 0) return Fail(storage("cannot write " + to.string()));
    bytes.remove_prefix(size_t(n));
  }
  if (::fchown(out.get(), 0, 0) != 0 || ::fchmod(out.get(), 0644) != 0) return Fail(storage("cannot own " + to.string()));
  return Ok();
}

Result<std::string> readSource(const fs::path& path, size_t maxBytes) {
  Result<FileHandle> file = openSource(path, maxBytes);
  if (!file) return std::unexpected(file.error());
  return ReadAll(*file, maxBytes);
}

Status fill(const fs::path& build, const fs::path& stage) {
  const fs::path from = build / kResources;
  const fs::path to = stage / kResources;

  // The manifest is staged as the very bytes its components were checked by.
  Result<std::string> manifestText = readSource(from / kManifest, kNativeManifestMaxBytes);
  if (!manifestText) return Fail(manifestText.error());
  NativeManifest manifest;
  if (!DecodeStrict(*manifestText, &manifest, kNativeManifestMaxBytes)) {
    return Fail(unavailable((from / kManifest).string() + " is not a native manifest"));
  }
  bool helper = false, core = false;
  // Every component needs a plain relative name whatever its target, but only entries for
  // kNativeTarget count toward the required helper and core.
  for (const NativeComponent& c : manifest.Components) {
    if (!plainRelative(c.File)) return Fail(unavailable("the manifest names a file outside the tree: " + c.File));
    if (c.Target == kNativeTarget) {
      helper = helper || c.Type == "helper";
      core = core || c.Type == "core";
    }
  }
  if (!helper || !core) return Fail(unavailable("the manifest lists no helper or core for " + std::string(kNativeTarget)));
  Result<std::string> buildConfig = readSource(from / kBuildConfigFile, kBuildConfigMaxBytes);
  if (!buildConfig) return Fail(buildConfig.error());
  // The client is opened here but not copied, so every source is confirmed before the first write
  // under the stage.
  Result<FileHandle> client = openSource(build / "bin" / "kestrune", kClientMaxBytes);
  if (!client) return Fail(client.error());

  if (Status st = makeDirs(stage, "bin"); !st) return st;
  if (Status st = writeCopy(*client, stage / "bin" / "kestrune", 0755); !st) return st;
  if (Status st = makeDirs(stage, kResources); !st) return st;
  for (const NativeComponent& c : manifest.Components) {
    Result<FileHandle> file = openSource(from / c.File, kExecutableMaxBytes);
    if (!file) return Fail(file.error());
    // For "native/linux-x64/helper" this makes native and native/linux-x64 under share/kestrune.
    if (Status st = makeDirs(to, fs::path(c.File).parent_path()); !st) return st;
    if (Status st = CopyVerified(*file, c.SHA256, (to / c.File).string(), 0755); !st) {
      return Fail(Error::Wrap((from / c.File).string() + " differs from the build's manifest: run make build",
                              st.error()));
    }
  }
  if (Status st = writeBytes(to / kManifest, *manifestText); !st) return st;
  return writeBytes(to / kBuildConfigFile, *buildConfig);
}

}  // namespace

Status StageAppRoot(const std::string& build, const std::string& stage) {
  // A killed earlier run may have left files or symlinks at stage; they are removed, not reused.
  if (!RemoveAppRoot(stage)) return Fail(storage("cannot remove the earlier " + stage));
  // Closed to everyone while it fills: none runs a half-made tree.
  if (::mkdir(stage.c_str(), 0700) != 0) return Fail(storage("cannot make " + stage));
  Status st = fill(build, stage);
  if (st && (::chown(stage.c_str(), 0, 0) != 0 || ::chmod(stage.c_str(), 0755) != 0)) {
    st = Fail(storage("cannot open " + stage));
  }
  // The cleanup's result is ignored; the caller sees the fill or ownership error.
  if (!st) RemoveAppRoot(stage);
  return st;
}

bool RemoveAppRoot(const std::string& stage) {
  std::error_code ec;
  fs::remove_all(stage, ec);
  // remove_all's error is ignored; success means nothing, not even a dangling symlink, remains at
  // stage.
  return !fs::exists(fs::symlink_status(stage, ec));
}

}  // namespace kestrune::demo
