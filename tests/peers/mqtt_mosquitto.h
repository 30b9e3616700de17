#pragma once
// A real mosquitto broker on 127.0.0.1, started with a temporary configuration and stopped
// when the object is dropped. Optional password file and TLS listeners.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmor::testing {

struct mosquitto_tls_listener {
  std::filesystem::path certfile;
  std::filesystem::path keyfile;
  // Takes the user name from the client certificate: a client without one is refused with
  // CONNACK code 4 (bad user name or password).
  std::filesystem::path identity_ca;
};

struct mosquitto_options {
  // Adds a password file with this one account and refuses anonymous clients.
  std::optional<std::pair<std::string, std::string>> account;
  // One TLS listener per entry, each on its own port, after the plain listener.
  std::vector<mosquitto_tls_listener> tls;
};

class mosquitto_broker {
 public:
  explicit mosquitto_broker(mosquitto_options options = {});
  mosquitto_broker(const mosquitto_broker&) = delete;
  mosquitto_broker& operator=(const mosquitto_broker&) = delete;
  ~mosquitto_broker();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::uint16_t tls_port(std::size_t i) const { return tls_ports_.at(i); }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::vector<std::uint16_t> tls_ports_;
  pid_t pid_ = -1;
};

// Runs a command through /bin/sh; throws with its output when it fails. For test set-up only.
void run_or_throw(const std::string& command);

// A throw-away CA and server certificates signed by it, made with the openssl command.
struct test_pki {
  std::filesystem::path dir;
  std::filesystem::path ca_cert;
  std::string ca_pem;
  // Issues a server certificate for the given subjectAltName ("IP:127.0.0.1", "DNS:x").
  [[nodiscard]] mosquitto_tls_listener issue(const std::string& name,
                                             const std::string& subject_alt_name) const;
  // A self-signed server certificate (no CA involved) for the given subjectAltName.
  [[nodiscard]] mosquitto_tls_listener self_signed(const std::string& name,
                                                   const std::string& subject_alt_name) const;
};
// The whole text of a file (a certificate's PEM, say).
std::string read_text(const std::filesystem::path& path);
test_pki make_test_pki();

// A minimal MQTT 3.1.1 subscriber on a raw socket: subscribes at QoS 0 and waits for
// PUBLISH packets, reporting the retain flag exactly as the broker sent it.
struct mqtt_message {
  std::string topic;
  std::string payload;
  bool retain = false;
};

class mqtt_subscriber {
 public:
  // Connects, subscribes to `filter` and returns once the broker acknowledged (SUBACK).
  mqtt_subscriber(std::uint16_t port, const std::string& filter,
                  std::optional<std::pair<std::string, std::string>> account = std::nullopt);
  mqtt_subscriber(const mqtt_subscriber&) = delete;
  mqtt_subscriber& operator=(const mqtt_subscriber&) = delete;
  ~mqtt_subscriber();
  // The next PUBLISH, or nullopt if none arrives in time.
  std::optional<mqtt_message> next(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

}  // namespace velmor::testing
