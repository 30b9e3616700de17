#pragma once
// Speeds outside the classic Bxxx table need the kernel's termios2 interface, whose header
// clashes with <termios.h>; it lives in its own translation unit.
#include <cstdint>

namespace velmor::light::serial_relay {

// Sets input and output speed to `baud` exactly; returns 0 or the errno of the failure.
int set_custom_baud(int fd, std::uint32_t baud);

}  // namespace velmor::light::serial_relay
