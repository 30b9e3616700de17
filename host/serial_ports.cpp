/*
 * Passes on the relay driver's port list, or its failure text, unchanged.
 */
#include "host/serial_ports.h"

#include "host/light_drivers/serial_relay.h"

namespace velmor::host {

std::expected<std::vector<std::string>, std::string> list_serial_ports() {
  return velmor::light::serial_relay::list_ports();
}

}  // namespace velmor::host
