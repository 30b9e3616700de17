#pragma once
// A scripted TCP server on 127.0.0.1 for the behaviours real devices will not produce on
// demand: it reads a request, answers with fixed bytes (or nothing), then closes or holds the
// connection open, and records every byte each connection sent.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace velmor::testing {

struct tcp_script {
  // True once the bytes received so far hold the whole request. Empty: read until the client
  // closes (nothing is answered then).
  std::function<bool(std::span<const std::uint8_t>)> request_complete;
  std::vector<std::uint8_t> reply;
  // Keep the connection open after replying, until the client closes or the peer stops.
  bool hold_open = false;
  // When set, the reply is worked out from the request instead of `reply`.
  std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)> answer;
};

class raw_tcp_peer {
 public:
  explicit raw_tcp_peer(tcp_script script);
  raw_tcp_peer(const raw_tcp_peer&) = delete;
  raw_tcp_peer& operator=(const raw_tcp_peer&) = delete;
  ~raw_tcp_peer();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Connections accepted so far, finished or not.
  [[nodiscard]] std::size_t accepted() const { return accepted_.load(); }
  // Waits until `count` connections have ended; returns the bytes each one sent, in order.
  std::vector<std::vector<std::uint8_t>> wait_for_finished(std::size_t count,
                                                           std::chrono::milliseconds timeout);

 private:
  void run();
  void serve(int fd);
  [[nodiscard]] bool stopping() const { return stop_.load(); }

  tcp_script script_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that ends every wait when the peer stops
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> accepted_{0};
  std::mutex mutex_;
  std::condition_variable finished_cv_;
  std::vector<std::vector<std::uint8_t>> finished_;
  std::thread thread_;
};

// Scripts: request_complete predicates for the protocols under test.
bool mqtt_packet_complete(std::span<const std::uint8_t> bytes);     // one whole MQTT packet
bool modbus_request_complete(std::span<const std::uint8_t> bytes);  // 12-byte Write Single Coil

// The client identifier of the MQTT CONNECT packet at the start of `bytes`; nullopt when
// there is no well-formed CONNECT there.
std::optional<std::string> mqtt_connect_client_id(std::span<const std::uint8_t> bytes);
// A strict MQTT 3.1.1 broker's answer to a CONNECT: accepted only for a client identifier of
// 1 to 23 characters from [0-9a-zA-Z], the one range every broker must accept; any other is
// refused with code 2 (identifier rejected), as a broker may do.
std::vector<std::uint8_t> strict_mqtt_connack(std::span<const std::uint8_t> connect);

}  // namespace velmor::testing
