/*
 * Runs a real mosquitto process for tests and watches it through a minimal MQTT 3.1.1 client.
 * test_pki creates certificates with the openssl command; mosquitto_broker writes a config file
 * into a temporary directory, starts the process and waits until its ports accept connections.
 * mqtt_subscriber then connects over plain TCP, and its constructor returns only after the
 * subscription is acknowledged, so messages published later can be read with next. Setup failures
 * throw, while a missing message is reported as nullopt.
 */
#include "peers/mqtt_mosquitto.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/free_port.h"

namespace velmor::testing {
namespace {

std::filesystem::path make_temp_dir(const char* stem) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  // mkdtemp fills in the X characters in place, so pattern holds the real path afterwards; the
  // directory is private to the current user.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// False when the broker exits first (it is then reaped and `pid` becomes -1) or never listens.
bool wait_until_listening(std::uint16_t port, pid_t& pid) {
  for (int i = 0; i < 200; ++i) {
    if (const int fd = connect_loopback(port); fd >= 0) {
      ::close(fd);
      return true;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// MQTT strings carry a two-byte length, high byte first: 300 characters start with 0x01 0x2C. The
// length must fit in 16 bits.
void put_string(std::vector<std::uint8_t>& out, const std::string& s) {
  out.push_back(static_cast<std::uint8_t>(s.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(s.size() & 0xFF));
  out.insert(out.end(), s.begin(), s.end());
}

void send_all(int fd, const std::vector<std::uint8_t>& bytes) {
  // A partial send counts as failure, and MSG_NOSIGNAL turns a closed connection into an error
  // instead of a SIGPIPE that would kill the test.
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("subscriber: send failed");
  }
}

// Reads one whole packet: returns {first byte, body}; nullopt on time-out or close.
std::optional<std::pair<std::uint8_t, std::vector<std::uint8_t>>> read_packet(
    int fd, std::chrono::milliseconds timeout) {
  // One deadline covers the whole packet, so slowly arriving bytes cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto read_byte = [&]() -> std::optional<std::uint8_t> {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The test for time left comes first because poll takes a negative time-out as waiting
    // forever.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return std::nullopt;
    std::uint8_t b = 0;
    if (::recv(fd, &b, 1, 0) != 1) return std::nullopt;
    return b;
  };
  const auto first = read_byte();
  if (!first) return std::nullopt;
  // Each length byte holds seven bits, lowest group first, and its top bit announces another: 0xC1
  // 0x02 gives 65 + 2 * 128 = 321.
  std::size_t length = 0;
  std::size_t multiplier = 1;
  for (int i = 0; i < 4; ++i) {
    const auto b = read_byte();
    if (!b) return std::nullopt;
    length += (*b & 0x7F) * multiplier;
    multiplier *= 128;
    if ((*b & 0x80) == 0) break;
  }
  std::vector<std::uint8_t> body;
  // Reading single bytes takes nothing past this packet, so the next call starts at a packet
  // boundary.
  while (body.size() < length) {
    const auto b = read_byte();
    if (!b) return std::nullopt;
    body.push_back(*b);
  }
  return std::pair{*first, std::move(body)};
}

}  // namespace

void run_or_throw(const std::string& command) {
  // The shell merges stderr into the pipe, so the tool's own message ends up in the exception.
  const std::string full = command + " 2>&1";
  FILE* pipe = ::popen(full.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed: " + command);
  std::string output;
  std::array<char, 512> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
  if (::pclose(pipe) != 0) throw std::runtime_error(command + " failed: " + output);
}

test_pki make_test_pki() {
  test_pki pki;
  pki.dir = make_temp_dir("velmor-pki");
  pki.ca_cert = pki.dir / "ca.crt";
  const auto d = pki.dir.string();
  run_or_throw(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj '/CN=Velmor Test CA' -keyout " +
      d + "/ca.key -out " + d +
      "/ca.crt"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  pki.ca_pem = read_text(pki.ca_cert);
  return pki;
}

std::string read_text(const std::filesystem::path& path) {
  // A file that cannot be opened yields an empty string, not an error.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

mosquitto_tls_listener test_pki::self_signed(const std::string& name,
                                             const std::string& subject_alt_name) const {
  const auto d = dir.string();
  const auto key = d + "/" + name + ".key";
  const auto crt = d + "/" + name + ".crt";
  // Signed with its own key rather than the CA's, so a client that trusts only ca_pem must reject
  // it. subject_alt_name reaches the shell unquoted and must hold no spaces or shell characters.
  run_or_throw(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
      "'/CN=" +
      name + "' -keyout " + key + " -out " + crt + " -addext subjectAltName=" + subject_alt_name +
      " -addext extendedKeyUsage=serverAuth");
  return {crt, key};
}

mosquitto_tls_listener test_pki::issue(const std::string& name,
                                       const std::string& subject_alt_name) const {
  const auto d = dir.string();
  const auto key = d + "/" + name + ".key";
  const auto csr = d + "/" + name + ".csr";
  const auto crt = d + "/" + name + ".crt";
  const auto ext = d + "/" + name + ".ext";
  // The temporary stream closes at the end of this statement, so the extensions are on disk when
  // openssl signs. They come from a file because signing does not copy them from the request by
  // default.
  std::ofstream(ext) << "subjectAltName=" << subject_alt_name << "\nextendedKeyUsage=serverAuth\n";
  run_or_throw("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" +
               name + "' -keyout " + key + " -out " + csr);
  run_or_throw("openssl x509 -req -days 2 -in " + csr + " -CA " + d + "/ca.crt -CAkey " + d +
               "/ca.key -CAcreateserial -extfile " + ext + " -out " + crt);
  return {crt, key};
}

mosquitto_broker::mosquitto_broker(mosquitto_options options)
    : dir_(make_temp_dir("velmor-mosquitto")) {
  std::string security;
  if (options.account) {
    const auto passwd = (dir_ / "passwd").string();
    run_or_throw("mosquitto_passwd -c -b " + passwd + " '" + options.account->first + "' '" +
                 options.account->second + "'");
    security = "allow_anonymous false\npassword_file " + passwd + "\n";
  } else {
    security = "allow_anonymous true\n";
  }
  // A free port may be taken again before mosquitto binds it (tests run in parallel): a broker
  // that exits at start is simply retried on new ports.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    tls_ports_.clear();
    std::ofstream conf(dir_ / "mosquitto.conf");
    conf << "persistence false\nlog_dest stderr\nlog_type error\nper_listener_settings false\n";
    // Started as root, mosquitto would switch to its own user, which cannot read our files.
    if (::geteuid() == 0) conf << "user root\n";
    conf << security << "listener " << port_ << " 127.0.0.1\n";
    for (const auto& listener : options.tls) {
      std::uint16_t p = free_port();
      // No port is bound yet, so free_port may repeat one already chosen for this broker.
      while (p == port_ || std::find(tls_ports_.begin(), tls_ports_.end(), p) != tls_ports_.end())
        p = free_port();
      tls_ports_.push_back(p);
      conf << "listener " << p << " 127.0.0.1\ncertfile " << listener.certfile.string()
           << "\nkeyfile " << listener.keyfile.string() << "\n";
      if (!listener.identity_ca.empty()) {
        conf << "cafile " << listener.identity_ca.string()
             << "\nrequire_certificate false\nuse_identity_as_username true\n";
      }
    }
    conf.close();
    const std::string conf_path = (dir_ / "mosquitto.conf").string();
    std::array<char*, 4> argv{const_cast<char*>("mosquitto"), const_cast<char*>("-c"),
                              const_cast<char*>(conf_path.c_str()), nullptr};
    if (::posix_spawnp(&pid_, "mosquitto", nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start mosquitto");
    }
    bool up = wait_until_listening(port_, pid_);
    // Once a wait has failed, && skips the rest; pid_ may be -1 by then, which waitpid would take
    // as any child.
    for (const auto p : tls_ports_) up = up && wait_until_listening(p, pid_);
    int status = 0;
    // Someone else answering on a port it could not bind would look like success: the broker
    // must still be running.
    if (up && ::waitpid(pid_, &status, WNOHANG) == 0) return;
    // Reached when the broker exited or a port never opened; only one that still runs is stopped
    // and reaped before the next attempt.
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  throw std::runtime_error("mosquitto did not start");
}

mosquitto_broker::~mosquitto_broker() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Waiting here ensures the broker is gone before its directory is removed.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

mqtt_subscriber::mqtt_subscriber(std::uint16_t port, const std::string& filter,
                                 std::optional<std::pair<std::string, std::string>> account)
    : fd_(connect_loopback(port)) {
  if (fd_ < 0) throw std::runtime_error("subscriber: connect failed");
  // Flags 0x02 ask for a clean session and 0xC2 adds user name and password; 0x3C is a keep-alive
  // of 60 s. No pings are sent, so the broker may drop a subscriber more than 90 s after it
  // subscribed.
  std::vector<std::uint8_t> body{0x00, 0x04, 'M',  'Q',
                                 'T',  'T',  0x04, static_cast<std::uint8_t>(account ? 0xC2 : 0x02),
                                 0x00, 0x3C};
  // A broker closes the older of two connections with the same client id, so the random suffix
  // keeps parallel subscribers apart.
  put_string(body, "velmor-test-sub-" + std::to_string(std::random_device{}()));
  if (account) {
    put_string(body, account->first);
    put_string(body, account->second);
  }
  // One length byte allows a body of up to 127. The fixed part takes 10 and the id string at most
  // 28, so with their 4 length bytes user name and password may total 85 characters.
  std::vector<std::uint8_t> packet{0x10, static_cast<std::uint8_t>(body.size())};
  packet.insert(packet.end(), body.begin(), body.end());
  send_all(fd_, packet);
  const auto connack = read_packet(fd_, std::chrono::seconds(5));
  if (!connack || connack->first != 0x20 || connack->second.size() != 2 ||
      connack->second[1] != 0) {
    throw std::runtime_error("subscriber: not accepted");
  }
  std::vector<std::uint8_t> sub{0x00, 0x01};  // packet identifier
  put_string(sub, filter);
  sub.push_back(0x00);  // QoS 0
  std::vector<std::uint8_t> subscribe{0x82, static_cast<std::uint8_t>(sub.size())};
  subscribe.insert(subscribe.end(), sub.begin(), sub.end());
  send_all(fd_, subscribe);
  const auto suback = read_packet(fd_, std::chrono::seconds(5));
  if (!suback || suback->first != 0x90) throw std::runtime_error("subscriber: no SUBACK");
}

mqtt_subscriber::~mqtt_subscriber() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<mqtt_message> mqtt_subscriber::next(std::chrono::milliseconds timeout) {
  // Skipped packets use up the same deadline, so the wait stays within timeout in total.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const auto packet = read_packet(fd_, left);
    if (!packet) return std::nullopt;
    if ((packet->first & 0xF0) != 0x30) continue;  // not a PUBLISH
    const auto& body = packet->second;
    if (body.size() < 2) return std::nullopt;
    // Bytes 00 03 a / b x give topic a/b and payload x. No packet identifier lies between them
    // because the subscription asked for QoS 0.
    const std::size_t topic_len = (body[0] << 8) | body[1];
    if (body.size() < 2 + topic_len) return std::nullopt;
    mqtt_message m;
    m.topic.assign(body.begin() + 2, body.begin() + 2 + static_cast<std::ptrdiff_t>(topic_len));
    m.payload.assign(body.begin() + 2 + static_cast<std::ptrdiff_t>(topic_len), body.end());
    m.retain = (packet->first & 0x01) != 0;
    return m;
  }
}

}  // namespace velmor::testing
