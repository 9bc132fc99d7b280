#include <cstdio>

int main() {
  std::fprintf(stderr, "zyproxy: start-up is not built yet\n");
  return 1;
}
