/*
 * Serves a table of coils from a background thread. The constructor opens the listening socket and
 * starts run, which takes one client at a time and answers it until it leaves or the destructor
 * sets stop_. set_coil and coil reach the same table directly under mapping_mutex_, while
 * read_coil goes over the network like any client.
 */
#include "peers/modbus_server.h"

#include <modbus.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/free_port.h"

namespace velmor::testing {

modbus_server::modbus_server()
    : port_(free_port()),
      ctx_(modbus_new_tcp("127.0.0.1", port_)),
      mapping_(modbus_mapping_new(coil_count, 0, 0, 0)) {
  if (ctx_ == nullptr || mapping_ == nullptr)
    throw std::runtime_error("libmodbus: allocation failed");
  listen_fd_ = modbus_tcp_listen(ctx_, 4);
  if (listen_fd_ < 0)
    throw std::runtime_error(std::string("libmodbus: listen: ") + modbus_strerror(errno));
  thread_ = std::thread([this] { run(); });
}

modbus_server::~modbus_server() {
  stop_ = true;
  // Joined first, because run uses the socket, context and mapping released below.
  thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  modbus_mapping_free(mapping_);
  modbus_close(ctx_);
  modbus_free(ctx_);
}

void modbus_server::run() {
  // Short polls so the destructor never waits on a blocked accept or receive.
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    // The call takes a pointer, so it gets a copy and listen_fd_ stays intact for the next client.
    int server_socket = listen_fd_;
    if (modbus_tcp_accept(ctx_, &server_socket) < 0) continue;
    // 50,000 microseconds: an idle client yields ETIMEDOUT every 50 ms, so the inner loop rechecks
    // stop_.
    modbus_set_indication_timeout(ctx_, 0, 50'000);
    std::vector<std::uint8_t> query(MODBUS_TCP_MAX_ADU_LENGTH);
    while (!stop_) {
      const int n = modbus_receive(ctx_, query.data());
      if (n > 0) {
        const std::lock_guard lock(mapping_mutex_);
        modbus_reply(ctx_, query.data(), n, mapping_);
        requests_ += 1;
      } else if (n < 0 && errno != ETIMEDOUT) {
        break;  // the client closed the connection
      }
    }
    modbus_close(ctx_);
  }
}

// address indexes the table directly, so callers must keep it within 0 to 63.
void modbus_server::set_coil(int address, bool on) {
  const std::lock_guard lock(mapping_mutex_);
  mapping_->tab_bits[address] = on ? 1 : 0;
}

bool modbus_server::coil(int address) {
  const std::lock_guard lock(mapping_mutex_);
  return mapping_->tab_bits[address] != 0;
}

bool read_coil(std::uint16_t port, int address) {
  modbus_t* client = modbus_new_tcp("127.0.0.1", port);
  if (client == nullptr) throw std::runtime_error("libmodbus: client allocation failed");
  std::uint8_t bit = 0;
  const bool ok = modbus_connect(client) == 0 && modbus_read_bits(client, address, 1, &bit) == 1;
  modbus_close(client);
  modbus_free(client);
  if (!ok) throw std::runtime_error("libmodbus: reading the coil back failed");
  return bit != 0;
}

}  // namespace velmor::testing
