// Fails the build for a page the file server would refuse: page_policy_check
// <index.html> says why the page carries no one policy, or nothing.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "shell/gateway/page_policy.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: page_policy_check <index.html>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot be read\n", argv[1]);
    return 1;
  }
  const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  kestrune::Result<std::string> policy = kestrune::pagePolicy(html);
  if (!policy) {
    std::fprintf(stderr, "%s: %s\n", argv[1], policy.error().Text().c_str());
    return 1;
  }
  return 0;
}
