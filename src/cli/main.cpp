// tavrelo-cli: the headless tool over the image engine.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("tavrelo-cli 0.1.0\n");
    return 0;
  }
  std::fprintf(stderr, "usage: tavrelo-cli --version\n");
  return 2;
}
