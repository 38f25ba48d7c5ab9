// What a running demo has started, kept in a file of root's so that however
// the demo ends (SIGKILL included) its watchdog, or else the next demo, can
// end all of it: the process groups it started, everything inside its
// network namespaces (a namespace lives on, nameless, while a process is in
// it), and its temporary directory.
//
// Process ids and namespace numbers are handed out again at once, so neither
// is taken on its own: a group counts while its leader runs with the start
// time recorded, a namespace while the name the demo gave it still leads to
// it, or while a counted leader is inside it (which keeps it from being freed).
//
//   DemoRecord r{.pid = getpid(), .started = ProcessStart(getpid()), .tmpDir = dir};
//   r.groups.push_back({child, ProcessStart(child)});  (void)r.Save(kDemoRecordPath);
//   ...                                                 // a later run:
//   if (auto left = DemoRecord::Load(kDemoRecordPath)) EndRecorded(*left);
//
// Plain data; the functions are safe on any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::demo {

inline constexpr char kDemoRecordPath[] = "/run/kestrune-demo.record";
inline constexpr char kDemoLockPath[] = "/run/kestrune-demo.lock";

struct RecordedGroup {
  pid_t leader = 0;
  uint64_t started = 0;  // the leader's start time, so a reused id is not taken for it
};

struct RecordedNamespace {
  uint64_t inode = 0;
  std::string name{};  // under /run/netns; empty: none known
  bool operator==(const RecordedNamespace&) const = default;
};

// How a record file read: not there, whole, or there but not whole (cut
// short, changed, unreadable, a line that does not parse, no line for the
// demo). A record ends with a line that says it is whole (the digest of all
// before it); one of the form before that line existed has no first line
// naming its form, and reads whole as it did then: when every line parses.
enum class RecordRead { Absent, Whole, Damaged };

struct DemoRecord {
  pid_t pid = 0;          // the demo itself
  uint64_t started = 0;   // its start time
  std::string tmpDir{};   // its own temporary directory, removed whole
  std::vector<RecordedGroup> groups{};
  std::vector<RecordedNamespace> namespaces{};

  // Replaces the file atomically (mode 0600), its end line last; false when it
  // cannot be written.
  bool Save(const std::string& path) const;
  // Fills *out only when the file reads whole. A damaged record is not acted
  // on: what it named cannot be known, and a part of it could name strangers.
  static RecordRead Read(const std::string& path, DemoRecord* out);
  // None when there is no file or it does not read whole.
  static std::optional<DemoRecord> Load(const std::string& path);
  // Whether the demo process that wrote it still runs.
  bool DemoAlive() const;
};

// The role a demo gives its namespaces (the name is kestrune-t<pid>-<n>-<role>):
// it carries the demo's start time, so that a later process with the same id
// never makes a namespace of the same name.
std::string DemoNamespaceRole(uint64_t started, std::string_view role);
// Whether a namespace name is one the recorded demo gave.
bool DemoNamespaceName(const DemoRecord& record, std::string_view name);

// A process's start time in clock ticks since boot; 0 when it is gone.
uint64_t ProcessStart(pid_t pid);
// A process's parent, controlling terminal (its device number; 0 for none)
// and start time; none when it is gone.
struct ProcessTies {
  pid_t parent = 0;
  int64_t terminal = 0;
  uint64_t started = 0;
};
std::optional<ProcessTies> ProcessTiesOf(pid_t pid);
// The inode of a network namespace file (/run/netns/<name>, /proc/<pid>/ns/net); 0 when none.
uint64_t NamespaceInode(const std::string& path);

// SIGKILL to every process of the recorded groups that still count and to
// every process inside a recorded namespace that still counts, until none is
// left or the bound passes; the temporary directory is then removed. Each is
// stopped first, so that none forks past the search, and checked again
// through a descriptor of its own before the signal. True when nothing
// recorded is left running.
bool EndRecorded(const DemoRecord& record, std::chrono::milliseconds bound = std::chrono::seconds(10));

}  // namespace kestrune::demo
