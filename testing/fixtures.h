// Small helpers shared by the record and store tests: fixture texts edited one
// rule at a time, and whole-file reads and writes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/json.h"

namespace kestrune::fixtures {

inline std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

inline std::string listOf(int n, const std::function<std::string(int)>& item) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ',';
    s += item(i);
  }
  return s + "]";
}

inline std::string jsonText(std::string_view text) { return "\"" + std::string(text) + "\""; }

inline std::string member(std::string_view name, std::string_view value) {
  return jsonText(name) + ":" + std::string(value);
}

// One edit of a fixture: the text "from" (which must occur exactly once) becomes "to".
struct Mutation {
  std::string from;
  std::string to;
  bool ok;
};

inline Mutation edit(std::string_view name, std::string_view from, std::string_view to, bool ok) {
  return {member(name, from), member(name, to), ok};
}

inline std::string applied(const std::string& fixture, const Mutation& m) {
  const size_t at = fixture.find(m.from);
  EXPECT_NE(at, std::string::npos) << "not in the fixture: " << m.from;
  if (at == std::string::npos) return fixture;
  EXPECT_EQ(fixture.find(m.from, at + 1), std::string::npos) << "twice in the fixture: " << m.from;
  std::string out = fixture;
  out.replace(at, m.from.size(), m.to);
  return out;
}

// Runs each mutation through DecodeStrict: an accepted one must decode, a
// refused one must fail with INVALID_INPUT and leave the target as it was.
template <typename T>
void expectMutations(const std::string& fixture, const std::vector<Mutation>& mutations, size_t cap) {
  T valid;
  ASSERT_TRUE(DecodeStrict(fixture, &valid, cap)) << "the fixture itself is refused";
  for (const Mutation& m : mutations) {
    const std::string doc = applied(fixture, m);
    const std::string shown = m.to.size() > 200 ? m.to.substr(0, 200) + "..." : m.to;
    T target = valid;
    Status st = DecodeStrict(doc, &target, cap);
    if (m.ok) {
      EXPECT_TRUE(st) << "refused: " << shown;
    } else {
      ASSERT_FALSE(st) << "accepted: " << shown;
      EXPECT_EQ(CodeOf(st.error()), "INVALID_INPUT") << shown;
      EXPECT_EQ(target, valid) << "target changed by a refused decode: " << shown;
    }
  }
}

// The whole file, or nothing when it cannot be opened.
inline std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes the file whole, creating its directories.
inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// Rounds of a kill loop: forking a sanitized process is many times slower,
// and a quarter of the rounds there still checks what the sanitizers watch.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kKillRounds = 50;
#else
inline constexpr int kKillRounds = 200;
#endif

// How a child of KillDuring ended.
enum class ChildEnd { Killed, Finished, Failed };

// Runs work in a forked child and kills the child delay after it is about to
// start work. The child runs work and _exit only, nothing of the test
// framework, since the parent's other threads do not exist there.
inline ChildEnd KillDuring(const std::function<bool()>& work, std::chrono::nanoseconds delay) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << errno;
    return ChildEnd::Failed;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    const char go = 'g';
    if (::write(ready[1], &go, 1) != 1) ::_exit(2);
    ::_exit(work() ? 0 : 1);
  }
  ::close(ready[1]);
  if (pid < 0) {
    ::close(ready[0]);
    ADD_FAILURE() << "fork: " << errno;
    return ChildEnd::Failed;
  }
  char go = 0;
  while (::read(ready[0], &go, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  // A spin, not a sleep: the delays are microseconds.
  const auto at = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < at) {
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return ChildEnd::Killed;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ChildEnd::Finished : ChildEnd::Failed;
}

// Runs fn, which must not block on the FIFO at fifo. A call still running
// after a generous bound is reported, then set free by opening the FIFO's
// writing end, so that a blocking read fails the test instead of hanging it.
inline void ExpectNoBlockOnFIFO(const std::string& fifo, const std::function<void()>& fn) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::jthread runner([&] {
    fn();
    done.set_value();
  });
  if (finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return;
  ADD_FAILURE() << "blocked on the FIFO " << fifo;
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) ::close(writer);
}

}  // namespace kestrune::fixtures
