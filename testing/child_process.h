// A child process started the way the client starts the proxy core: exact
// arguments and environment, a working directory, bytes on standard input,
// and a process group of its own, so stopping it reaches everything it started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::testing {

struct ChildOptions {
  std::vector<std::string> argv{};  // argv[0] is the program's path
  std::vector<std::string> env{};   // exactly these, nothing inherited
  std::string cwd{};                // empty: the test's own
  std::string input{};              // written to a pipe, which is then closed
  bool keepStderr = true;           // into a file read by Stderr(); else discarded
  bool keepStdout = false;          // into the same file
};

// One child. Not safe for concurrent use; the destructor stops the group.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False (with Error() saying why) when the program could not be started.
  bool Start(const ChildOptions& options);
  pid_t Pid() const { return pid_; }

  // The wait status once the child has ended within the bound.
  std::optional<int> Wait(std::chrono::milliseconds bound);
  bool Running();
  // SIGTERM to the whole group; SIGKILL after 300 ms; always reaped when it returns.
  void Stop();
  // Whether any process of the child's group is still alive.
  bool GroupAlive() const;

  std::string Stderr() const;
  const std::string& Error() const { return error_; }

 private:
  void FinishInput();

  pid_t pid_ = -1;
  std::optional<int> status_{};
  std::string error_{};
  std::string stderrPath_{};
  std::jthread writer_{};
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

// Waits until 127.0.0.1:port accepts a connection, trying every 10 ms; false
// when the bound passes or the child ends first.
bool AwaitListening(int port, ChildProcess& child, std::chrono::milliseconds bound);

}  // namespace kestrune::testing
