#include <cstdio>

#include "run/settings.h"

int main(int argc, char** argv) {
  std::printf("\n");
  return 0;
}
