#include "demo/demo_record.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/service/envelope.h"
#include "testing/netns.h"

namespace kestrune::demo {
namespace {

namespace fs = std::filesystem;

// The first line of a record of this form. Its last line is "end" and the
// digest of every byte before it, so a record cut short at a line's end, or
// changed, reads as damaged. A record without this first line was written
// before there was an end line and is read as it was then.
constexpr std::string_view kRecordHeader = "kestrune-demo-record 2\n";
constexpr std::string_view kRecordHeaderWord = "kestrune-demo-record";
constexpr std::string_view kRecordEnd = "end ";
constexpr size_t kRecordEndLine = 4 + 64 + 1;  // "end ", the digest, the newline

struct ProcStat {
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
  int64_t terminal = 0;
  uint64_t started = 0;
};

template <typename T>
bool number(std::string_view text, T* out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::optional<ProcStat> procStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The name in parentheses may hold blanks and parentheses itself.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> f;
  for (std::string word; rest >> word;) f.push_back(word);
  ProcStat st;
  // Fields from the third on: state, ppid, pgrp, session, tty_nr, ..., starttime (the 22nd).
  if (f.size() < 20 || f[0].size() != 1 || !number(f[1], &st.parent) || !number(f[2], &st.group) ||
      !number(f[4], &st.terminal) || !number(f[19], &st.started)) {
    return std::nullopt;
  }
  st.state = f[0][0];
  return st;
}

std::vector<pid_t> allProcesses() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    pid_t pid = 0;
    if (number(entry.path().filename().string(), &pid) && pid > 0) pids.push_back(pid);
  }
  return pids;
}

uint64_t netnsOf(pid_t pid) { return NamespaceInode("/proc/" + std::to_string(pid) + "/ns/net"); }

}  // namespace

uint64_t ProcessStart(pid_t pid) {
  std::optional<ProcStat> st = procStat(pid);
  return st ? st->started : 0;
}

std::optional<ProcessTies> ProcessTiesOf(pid_t pid) {
  std::optional<ProcStat> st = procStat(pid);
  if (!st) return std::nullopt;
  return ProcessTies{.parent = st->parent, .terminal = st->terminal, .started = st->started};
}

uint64_t NamespaceInode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_ino) : 0;
}

bool DemoRecord::Save(const std::string& path) const {
  std::ostringstream out;
  out << kRecordHeader << "pid " << pid << " " << started << "\n";
  if (!tmpDir.empty()) out << "tmp " << tmpDir << "\n";
  for (const RecordedGroup& g : groups) out << "group " << g.leader << " " << g.started << "\n";
  for (const RecordedNamespace& ns : namespaces) {
    out << "netns " << ns.inode;
    if (!ns.name.empty()) out << " " << ns.name;
    out << "\n";
  }
  std::optional<std::string> digest = sha256Hex(out.str());
  if (!digest) return false;
  out << kRecordEnd << *digest << "\n";
  const std::string text = out.str();
  const std::string tmp = path + ".new";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::string DemoNamespaceRole(uint64_t started, std::string_view role) {
  return "d" + std::to_string(started) + "-" + std::string(role);
}

bool DemoNamespaceName(const DemoRecord& record, std::string_view name) {
  const std::string head = std::string(testing::kNamespacePrefix) + std::to_string(record.pid) + "-";
  if (!name.starts_with(head) || name.find('/') != std::string_view::npos) return false;
  // kestrune-t<pid>-<n>-d<started>-<role>
  std::string_view rest = name.substr(head.size());
  const size_t dash = rest.find('-');
  uint64_t n = 0;
  if (dash == std::string_view::npos || !number(rest.substr(0, dash), &n)) return false;
  return rest.substr(dash + 1).starts_with("d" + std::to_string(record.started) + "-");
}

RecordRead DemoRecord::Read(const std::string& path, DemoRecord* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? RecordRead::Absent : RecordRead::Damaged;
  std::string text;
  constexpr size_t kMost = size_t(1) << 20;  // far more than any demo writes
  for (;;) {
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() + size_t(n) > kMost) {
      ::close(fd);
      return RecordRead::Damaged;
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
  }
  ::close(fd);
  // Each line ends in a newline: a record cut short does not.
  if (text.empty() || text.back() != '\n') return RecordRead::Damaged;
  std::string_view body = text;
  if (body.starts_with(kRecordHeader)) {
    // Whole only up to its end line, and only as it was written.
    if (body.size() < kRecordHeader.size() + kRecordEndLine) return RecordRead::Damaged;
    const std::string_view end = body.substr(body.size() - kRecordEndLine);
    body.remove_suffix(kRecordEndLine);
    const std::optional<std::string> digest = sha256Hex(body);
    if (!end.starts_with(kRecordEnd) || body.back() != '\n' || !digest ||
        end.substr(kRecordEnd.size(), 64) != *digest) {
      return RecordRead::Damaged;
    }
    body.remove_prefix(kRecordHeader.size());
  } else if (body.starts_with(kRecordHeaderWord)) {
    return RecordRead::Damaged;  // another form, of a later build: what it names is not known here
  }
  DemoRecord r;
  bool sawPid = false;
  std::istringstream lines{std::string(body)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string kind, a, b, more;
    words >> kind >> a >> b >> more;
    if (!more.empty()) return RecordRead::Damaged;
    if (kind == "pid" && !sawPid && number(a, &r.pid) && number(b, &r.started)) {
      sawPid = true;
    } else if (kind == "tmp" && !a.empty() && b.empty()) {
      // Only ever a directory of the demo's own pattern, whatever the file says.
      if (a.starts_with("/tmp/kestrune-demo-") && a.find("/..") == std::string::npos) r.tmpDir = a;
    } else if (RecordedGroup g; kind == "group" && number(a, &g.leader) && number(b, &g.started)) {
      if (g.leader > 1) r.groups.push_back(g);
    } else if (RecordedNamespace ns; kind == "netns" && number(a, &ns.inode)) {
      ns.name = b;
      r.namespaces.push_back(ns);
    } else {
      return RecordRead::Damaged;
    }
  }
  if (!sawPid) return RecordRead::Damaged;
  // Only ever a name this demo gave, whatever the file says.
  for (RecordedNamespace& ns : r.namespaces) {
    if (!DemoNamespaceName(r, ns.name)) ns.name.clear();
  }
  *out = std::move(r);
  return RecordRead::Whole;
}

std::optional<DemoRecord> DemoRecord::Load(const std::string& path) {
  DemoRecord r;
  if (Read(path, &r) != RecordRead::Whole) return std::nullopt;
  return r;
}

bool DemoRecord::DemoAlive() const { return pid > 0 && started != 0 && ProcessStart(pid) == started; }

namespace {

// The groups whose leader still runs with the start time recorded: once the
// leader is gone, a later process may hold the same id.
std::vector<RecordedGroup> countedGroups(const DemoRecord& record) {
  std::vector<RecordedGroup> out;
  for (const RecordedGroup& g : record.groups) {
    if (g.started != 0 && ProcessStart(g.leader) == g.started) out.push_back(g);
  }
  return out;
}

// The recorded namespaces that are still the demo's: the name it gave one
// still leads to it, or a counted leader is inside it. Either holds it, so
// its number cannot have been handed to another meanwhile.
std::vector<uint64_t> countedNamespaces(const DemoRecord& record, const std::vector<RecordedGroup>& groups,
                                        uint64_t own) {
  std::vector<uint64_t> out;
  for (const RecordedNamespace& ns : record.namespaces) {
    if (ns.inode == 0 || ns.inode == own) continue;
    bool counts = !ns.name.empty() && NamespaceInode("/run/netns/" + ns.name) == ns.inode;
    for (const RecordedGroup& g : groups) {
      if (counts) break;
      // The start time read again after the namespace: the same leader all along.
      counts = netnsOf(g.leader) == ns.inode && ProcessStart(g.leader) == g.started;
    }
    if (counts) out.push_back(ns.inode);
  }
  return out;
}

struct Target {
  pid_t pid = 0;
  uint64_t started = 0;
};

std::vector<Target> recordedProcesses(const DemoRecord& record, uint64_t own) {
  const std::vector<RecordedGroup> groups = countedGroups(record);
  const std::vector<uint64_t> namespaces = countedNamespaces(record, groups, own);
  std::vector<Target> out;
  for (pid_t pid : allProcesses()) {
    if (pid == ::getpid()) continue;
    std::optional<ProcStat> st = procStat(pid);
    if (!st || st->state == 'Z') continue;
    const bool inGroup = std::any_of(groups.begin(), groups.end(), [&](const RecordedGroup& g) {
      return st->group == g.leader && st->started >= g.started;
    });
    const uint64_t ns = netnsOf(pid);
    const bool inNamespace = ns != 0 && std::find(namespaces.begin(), namespaces.end(), ns) != namespaces.end();
    if (inGroup || inNamespace) out.push_back({pid, st->started});
  }
  return out;
}

// By system call: the C library's declarations of these do not link from C++.
int pidfdOpen(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }
void pidfdSignal(int fd, int sig) { ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0); }

int msLeft(std::chrono::steady_clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  return int(std::clamp<int64_t>(left.count(), 0, 60'000));
}

}  // namespace

bool EndRecorded(const DemoRecord& record, std::chrono::milliseconds bound) {
  // Our own namespace (this machine's) is never one of the demo's.
  const uint64_t own = NamespaceInode("/proc/self/ns/net");
  const auto end = std::chrono::steady_clock::now() + bound;
  bool clear = false;
  for (;;) {
    // Stopped first, search after search, until one finds none not stopped
    // yet: a stopped process forks no more, and its leader, still there,
    // keeps its group and namespace counted.
    struct Held {
      Target target;
      int fd;
    };
    std::vector<Held> held;
    for (bool more = true; more && std::chrono::steady_clock::now() < end;) {
      more = false;
      for (const Target& t : recordedProcesses(record, own)) {
        if (std::any_of(held.begin(), held.end(), [&](const Held& h) {
              return h.target.pid == t.pid && h.target.started == t.started;
            })) {
          continue;
        }
        const int fd = pidfdOpen(t.pid);
        if (fd < 0) continue;
        // The descriptor is of the process found only if it still has that start time.
        if (ProcessStart(t.pid) != t.started) {
          ::close(fd);
          continue;
        }
        pidfdSignal(fd, SIGSTOP);
        held.push_back({t, fd});
        more = true;
      }
    }
    for (const Held& h : held) pidfdSignal(h.fd, SIGKILL);
    for (const Held& h : held) {
      // Readable once the process has ended.
      pollfd p{.fd = h.fd, .events = POLLIN, .revents = 0};
      while (::poll(&p, 1, msLeft(end)) < 0 && errno == EINTR) {
      }
      ::close(h.fd);
    }
    clear = recordedProcesses(record, own).empty();
    if (clear || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!record.tmpDir.empty()) {
    std::error_code ec;
    fs::remove_all(record.tmpDir, ec);
  }
  return clear;
}

}  // namespace kestrune::demo
