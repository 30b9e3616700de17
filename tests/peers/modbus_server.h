#pragma once
// A real Modbus TCP server built on libmodbus, serving 64 coils on 127.0.0.1 from its own
// thread. Addresses from 64 on are illegal and answer exception 0x02.
#include <modbus.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace velmor::testing {

class modbus_server {
 public:
  static constexpr int coil_count = 64;

  modbus_server();
  modbus_server(const modbus_server&) = delete;
  modbus_server& operator=(const modbus_server&) = delete;
  ~modbus_server();

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Sets or reads a coil directly, as the relay's own button or a fault would.
  void set_coil(int address, bool on);
  [[nodiscard]] bool coil(int address);
  // Requests answered so far.
  [[nodiscard]] std::uint64_t requests() const { return requests_.load(); }

 private:
  void run();

  std::uint16_t port_ = 0;
  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* mapping_ = nullptr;
  int listen_fd_ = -1;
  std::mutex mapping_mutex_;  // the serving thread and set_coil share the coils
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> requests_{0};
  std::thread thread_;
};

// Reads coil `address` of the server at 127.0.0.1:port through a libmodbus client.
bool read_coil(std::uint16_t port, int address);

}  // namespace velmor::testing
