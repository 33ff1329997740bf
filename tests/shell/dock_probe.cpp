// Runs Dock pinning from wherever this program was copied to; prints the answer.
#include <cstdio>

#include "shell.h"

int main() {
  std::puts(tovlen::shell::pinToDock() ? "true" : "false");
  return 0;
}
