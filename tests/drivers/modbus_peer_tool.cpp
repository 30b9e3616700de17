// A libmodbus server for tests outside C++ (the desktop end-to-end tests and the hall's watch
// benchmark): prints "port <n>" once it listens on 127.0.0.1, then obeys one command a line on
// standard input and answers each on standard output:
//   set <coil> <0|1>   -> "ok"
//   get <coil>         -> "coil <coil> <0|1>"
//   count              -> "requests <n>" (Modbus requests answered so far)
// It stops when its input closes.
#include <iostream>
#include <sstream>
#include <string>

#include "peers/modbus_server.h"

int main() {
  velmor::testing::modbus_server server;
  std::cout << "port " << server.port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb;
    int coil = -1;
    words >> verb >> coil;
    if (verb == "count") {
      std::cout << "requests " << server.requests() << std::endl;
      continue;
    }
    if (coil < 0 || coil >= velmor::testing::modbus_server::coil_count) {
      std::cout << "error: coil 0.." << velmor::testing::modbus_server::coil_count - 1 << std::endl;
      continue;
    }
    if (verb == "set") {
      int value = 0;
      words >> value;
      server.set_coil(coil, value != 0);
      std::cout << "ok" << std::endl;
    } else if (verb == "get") {
      std::cout << "coil " << coil << ' ' << (server.coil(coil) ? 1 : 0) << std::endl;
    } else {
      std::cout << "error: set <coil> <0|1> or get <coil>" << std::endl;
    }
  }
  return 0;
}
