// The virtual board's model parameters as docs/models.md (sim/world/model_parameters.cpp).
//   build/host/tools/model-params [FILE]        write the document (default: standard output)
//   build/host/tools/model-params --check FILE  exit 1, saying so, when FILE is not what the code says
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "world/model_parameters.h"

int main(int argc, char** argv) {
  const std::string doc = sim::modelParametersMarkdown();
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "--check") {
    if (argc != 3) {
      std::cerr << "model-params: --check needs the file to check\n";
      return 2;
    }
    std::ifstream in(argv[2]);
    if (!in) {
      std::cerr << "model-params: cannot read '" << argv[2] << "'\n";
      return 2;
    }
    std::stringstream got;
    got << in.rdbuf();
    if (got.str() != doc) {
      std::cerr << "model-params: " << argv[2] << " is not what the models' defaults say; regenerate it with\n"
                << "  build/host/tools/model-params " << argv[2] << "\n";
      return 1;
    }
    return 0;
  }
  if (argc > 2) {
    std::cerr << "model-params: [FILE] or --check FILE\n";
    return 2;
  }
  if (first.empty()) {
    std::cout << doc;
    return 0;
  }
  std::ofstream out(first);
  if (!out || !(out << doc)) {
    std::cerr << "model-params: cannot write '" << first << "'\n";
    return 2;
  }
  return 0;
}
