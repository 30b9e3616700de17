#pragma once
// Serial ports for the serial relay driver's settings, as the driver lists them.
#include <expected>
#include <string>
#include <vector>

namespace velmor::host {

std::expected<std::vector<std::string>, std::string> list_serial_ports();

}  // namespace velmor::host
