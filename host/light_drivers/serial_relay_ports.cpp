// Serial port listing through udev: every tty backed by a device (USB adapters, on-board
// UARTs), in the order udev enumerates them. Virtual consoles and pseudo-terminals have no
// parent device and are not ports.
#include <libudev.h>

#include <cerrno>
#include <memory>

#include "host/light_drivers/blocking_io.h"
#include "host/light_drivers/serial_relay.h"

namespace velmor::light::serial_relay {
namespace {

struct udev_free {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <typename T>
using udev_ptr = std::unique_ptr<T, udev_free>;

std::string udev_error(int rc, const char* step) {
  return std::string("udev ") + step + " failed: " + blocking_io::error_text(rc < 0 ? -rc : errno);
}

}  // namespace

std::expected<std::vector<std::string>, std::string> list_ports() {
  const udev_ptr<udev> context(udev_new());
  if (!context) return std::unexpected(udev_error(0, "initialisation"));
  const udev_ptr<udev_enumerate> scan(udev_enumerate_new(context.get()));
  if (!scan) return std::unexpected(udev_error(0, "enumeration"));
  if (const int rc = udev_enumerate_add_match_subsystem(scan.get(), "tty"); rc < 0) {
    return std::unexpected(udev_error(rc, "enumeration"));
  }
  if (const int rc = udev_enumerate_scan_devices(scan.get()); rc < 0) {
    return std::unexpected(udev_error(rc, "enumeration"));
  }
  std::vector<std::string> ports;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(scan.get())) {
    const udev_ptr<udev_device> device(
        udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
    if (!device) continue;  // vanished between the scan and now
    const char* node = udev_device_get_devnode(device.get());
    // The parent is owned by the child device; it must not be released separately.
    if (node == nullptr || udev_device_get_parent(device.get()) == nullptr) continue;
    ports.emplace_back(node);
  }
  return ports;
}

}  // namespace velmor::light::serial_relay
