// Network namespaces for tests that change routing or nftables: made with
// `ip netns add` under a name of our own pattern, removed by the destructor
// whatever the outcome, and joined per thread (what the thread starts, and
// the sockets it opens, live in the namespace).
//
//   RemoveStaleNamespaces();                       // left by a killed run
//   NetworkNamespace client("client");
//   ASSERT_TRUE(client.Create()) << client.Error();
//   client.Run({"ip", "addr", "add", ...});
//   { InNamespace in(client); ... }               // back where it was after
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::testing {

inline constexpr std::string_view kNamespacePrefix = "kestrune-t";

class NetworkNamespace {
 public:
  // Named kestrune-t<pid>-<n>-<role>.
  explicit NetworkNamespace(std::string_view role);
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  // Adds it and brings its loopback up.
  bool Create();
  const std::string& Name() const { return name_; }
  // Runs a command inside (`ip netns exec`); true on exit status 0.
  bool Run(const std::vector<std::string>& args, std::string* output = nullptr) const;
  const std::string& Error() const { return error_; }

 private:
  std::string name_;
  bool created_ = false;
  mutable std::string error_;
};

// Joins the namespace on the calling thread until destroyed.
class InNamespace {
 public:
  explicit InNamespace(const NetworkNamespace& ns);
  ~InNamespace();
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;
  bool Joined() const { return joined_; }

 private:
  int previous_ = -1;
  bool joined_ = false;
};

// Until destroyed, the calling thread (and what it starts) reads hosts in
// place of /etc/hosts, in a mount namespace of its own: names that only the
// test's namespaces know resolve.
class PrivateHosts {
 public:
  explicit PrivateHosts(std::string_view hosts);
  ~PrivateHosts();
  PrivateHosts(const PrivateHosts&) = delete;
  PrivateHosts& operator=(const PrivateHosts&) = delete;
  bool Mounted() const { return mounted_; }

 private:
  int previous_ = -1;
  std::string file_;
  bool mounted_ = false;
};

// Runs a command in the calling thread's namespace; true on exit status 0.
bool RunCommand(const std::vector<std::string>& args, std::string* output = nullptr);

// Removes namespaces of our pattern whose process is gone, and their files
// under /etc/netns.
void RemoveStaleNamespaces();

}  // namespace kestrune::testing
