#include "host/serial_ports.h"

#if __has_include("host/light_drivers/serial_relay.h")
#include "host/light_drivers/serial_relay.h"
#define VELMOR_HAVE_SERIAL_RELAY 1
#endif

namespace velmor::host {

std::expected<std::vector<std::string>, std::string> list_serial_ports() {
#ifdef VELMOR_HAVE_SERIAL_RELAY
  return velmor::light::serial_relay::list_ports();
#else
  // A build without the serial driver has no ports to offer.
  return std::vector<std::string>{};
#endif
}

}  // namespace velmor::host
