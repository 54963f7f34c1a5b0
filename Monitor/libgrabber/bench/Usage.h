// The command line of a benchmark program that takes no argument but --help.
#pragma once

#include <cstdio>
#include <cstring>

namespace bench {

// -1 when the program was called without arguments and goes on; else the exit status: 0 after
// printing usage for --help, 2 after printing it to the standard error stream for anything else.
inline int usageOnly(int argc, char** argv, const char* usage) {
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    fputs(usage, stdout);
    return 0;
  }
  if (argc != 1) {
    fputs(usage, stderr);
    return 2;
  }
  return -1;
}

}  // namespace bench
