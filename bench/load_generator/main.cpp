// zolmar_loadgen: sends RADIUS Access-Requests at a fixed rate or as fast as
// answers come and prints one line of key=value figures. See --help.
#include <iostream>
#include <string>
#include <vector>

#include "load_generator/load_generator.hpp"
#include "load_generator/loadgen_options.hpp"

int main(int argc, char** argv) {
  using namespace zolmar::bench;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::cout << usage_text();
      return 0;
    }
  }
  try {
    LoadgenOptions options = parse_options(args);
    LoadGenerator generator(options);
    std::cout << format_result(options.label, generator.run()) << std::endl;
    return 0;
  } catch (const UsageError& error) {
    std::cerr << "zolmar_loadgen: " << error.what() << "\n" << usage_text();
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "zolmar_loadgen: " << error.what() << "\n";
    return 1;
  }
}
