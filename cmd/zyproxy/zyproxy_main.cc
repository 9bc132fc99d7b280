#include <string>
#include <vector>

#include "cmd/zyproxy/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  cmd::zyproxy::Runtime rt = cmd::zyproxy::ProcessRuntime();
  cmd::zyproxy::Main(args, rt);
}
