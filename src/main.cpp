#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
  CLI::App app{"tallowfen: a self-hosted knowledge-base server", "tallowfen"};
  CLI11_PARSE(app, argc, argv);
  return 0;
}
