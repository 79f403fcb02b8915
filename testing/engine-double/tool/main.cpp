// quorlix-engine-double: the engine double as a program, for trying the
// configuration program by hand or from a script against a stand-in engine.
//
//   quorlix-engine-double KEY_BASE64 KEY_ID [HELLO_REPLY]
//
// Prints "port N" on standard output once it listens on 127.0.0.1, serves
// until standard input is closed, then prints every protocol error it saw on
// standard error and ends with status 1 when there was any.
#include <engine_double/engine_double.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: quorlix-engine-double KEY_BASE64 KEY_ID [HELLO_REPLY]\n";
    return 2;
  }
  try {
    engine_double::EngineDouble engine(argv[1], argv[2]);
    if (argc == 4) engine.setHelloReply(std::atoi(argv[3]));
    std::cout << "port " << engine.port() << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
    }

    const auto errors = engine.errors();
    for (const std::string& e : errors) std::cerr << e << "\n";
    std::cout << engine.requests().size() << " requests served" << std::endl;
    return errors.empty() ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "quorlix-engine-double: " << e.what() << "\n";
    return 1;
  }
}
