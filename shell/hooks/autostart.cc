/*
 * Writes or removes an XDG autostart desktop entry that starts the client with --hidden and
 * --autostart. setLaunchAtLogin checks the config directory and app id first, then either unlinks
 * the entry or asks autostartEntry for its text. autostartEntry takes its Exec value from
 * autostartExec, which quotes the path by the desktop-entry command rule and then passes the
 * result through entryString, the same escaper used for Name. launchAtLoginHook wraps one setup in
 * a callable, and no state is kept between calls.
 */
#include "shell/hooks/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "core/foundation/storage.h"

namespace kestrune {

namespace {

// Bytes below space, and DEL; an executable or app id holding one is refused.
bool controlByte(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A desktop-entry string value: the escapes of its "string" type.
std::string entryString(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

bool validAppId(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (unsigned char c : id) {
    // Refusing '/' keeps the file directly inside the autostart directory, so an id such as
    // "../escape" fails.
    if (c == '/' || controlByte(c)) return false;
  }
  return true;
}

}  // namespace

std::string userConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME fails this test and falls back to HOME.
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.config";
  // setLaunchAtLogin refuses an empty configHome, so an unknown directory cannot lead to a write.
  return "";
}

std::string autostartPath(std::string_view configHome, std::string_view appId) {
  return std::string(configHome) + "/autostart/" + std::string(appId) + ".desktop";
}

Result<std::string> autostartExec(std::string_view executable) {
  if (executable.empty() || executable.front() != '/') return Fail(kInvalidInput);
  // Quoted, with the quoting rule's own escapes; "%" would start a field code.
  std::string quoted = "\"";
  // A backslash in the path ends up as four: one escape is added here, and entryString then
  // doubles both.
  for (unsigned char c : executable) {
    if (controlByte(c)) return Fail(kInvalidInput);
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // For example, "/home/100%/%u" becomes "/home/100%%/%%u".
    if (c == '%') quoted += '%';
    quoted += static_cast<char>(c);
  }
  quoted += "\" --hidden --autostart";
  // The string type's escapes apply before the quoting rule is read.
  return entryString(quoted);
}

Result<std::string> autostartEntry(std::string_view executable, std::string_view name) {
  Result<std::string> exec = autostartExec(executable);
  if (!exec) return exec;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + entryString(name) + "\n"
         "Exec=" + *exec + "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Status setLaunchAtLogin(const AutostartSetup& setup, bool enabled) {
  // Every check runs before the file system is touched, so a refused setup creates no directory.
  if (setup.configHome.empty() || setup.configHome.front() != '/' || !validAppId(setup.appId)) {
    return Fail(kInvalidInput);
  }
  const std::string path = autostartPath(setup.configHome, setup.appId);
  if (!enabled) {
    // An entry that is already gone counts as success; any other errno, such as ENOTDIR when the
    // autostart path is a file, is returned.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(Error::IO(errno, "remove " + path));
    return Ok();
  }
  // The entry is built before the stale-file cleanup, so a refused executable leaves the directory
  // as it was.
  Result<std::string> entry = autostartEntry(setup.executable, setup.name);
  // Re-wrapped, since the error of a Result<std::string> must become a Status.
  if (!entry) return std::unexpected(entry.error());
  RemoveStaleTemporaryFiles(path);  // left by a write that was killed
  return AtomicWrite(path, *entry);
}

std::function<Status(bool)> launchAtLoginHook(AutostartSetup setup) {
  // The setup is moved into the closure, so the hook owns its own copy.
  return [setup = std::move(setup)](bool enabled) { return setLaunchAtLogin(setup, enabled); };
}

}  // namespace kestrune
