#include "demo/demo_record.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kestrune::demo {
namespace {

namespace fs = std::filesystem;

struct ProcStat {
  char state = 0;
  pid_t group = 0;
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
  // Fields from the third on: state, ppid, pgrp, ..., starttime (the 22nd).
  if (f.size() < 20 || f[0].size() != 1 || !number(f[2], &st.group) || !number(f[19], &st.started)) {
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

uint64_t NamespaceInode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_ino) : 0;
}

bool DemoRecord::Save(const std::string& path) const {
  std::ostringstream out;
  out << "pid " << pid << " " << started << "\n";
  if (!tmpDir.empty()) out << "tmp " << tmpDir << "\n";
  for (const RecordedGroup& g : groups) out << "group " << g.leader << " " << g.started << "\n";
  for (uint64_t ns : namespaces) out << "netns " << ns << "\n";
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

std::optional<DemoRecord> DemoRecord::Load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  DemoRecord r;
  bool sawPid = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind, a, b;
    words >> kind >> a >> b;
    if (kind == "pid" && number(a, &r.pid) && number(b, &r.started)) {
      sawPid = true;
    } else if (kind == "tmp" && a.starts_with("/tmp/kestrune-demo-") && a.find("/..") == std::string::npos) {
      // Only ever a directory of the demo's own pattern, whatever the file says.
      r.tmpDir = a;
    } else if (RecordedGroup g; kind == "group" && number(a, &g.leader) && number(b, &g.started) && g.leader > 1) {
      r.groups.push_back(g);
    } else if (uint64_t ns = 0; kind == "netns" && number(a, &ns)) {
      r.namespaces.push_back(ns);
    }
  }
  if (!sawPid) return std::nullopt;
  return r;
}

bool DemoRecord::DemoAlive() const { return pid > 0 && started != 0 && ProcessStart(pid) == started; }

bool EndRecorded(const DemoRecord& record, std::chrono::milliseconds bound) {
  // Our own namespace (this machine's) is never one of the demo's.
  const uint64_t own = NamespaceInode("/proc/self/ns/net");
  const auto end = std::chrono::steady_clock::now() + bound;
  bool clear = false;
  while (!clear) {
    clear = true;
    // A leader that runs with another start time means its id was taken
    // again: that group is someone else's. (While any member of a group is
    // left, its id is not handed out.)
    std::vector<RecordedGroup> groups;
    for (const RecordedGroup& g : record.groups) {
      const uint64_t leader = ProcessStart(g.leader);
      if (leader == 0 || leader == g.started) groups.push_back(g);
    }
    for (pid_t pid : allProcesses()) {
      if (pid == ::getpid()) continue;
      std::optional<ProcStat> st = procStat(pid);
      if (!st || st->state == 'Z') continue;
      const bool inGroup = std::any_of(groups.begin(), groups.end(), [&](const RecordedGroup& g) {
        return st->group == g.leader && st->started >= g.started;
      });
      const uint64_t ns = netnsOf(pid);
      const bool inNamespace = ns != 0 && ns != own &&
                               std::find(record.namespaces.begin(), record.namespaces.end(), ns) !=
                                   record.namespaces.end();
      if (!inGroup && !inNamespace) continue;
      clear = false;
      ::kill(pid, SIGKILL);
    }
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
