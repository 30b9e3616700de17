/*
 * Decides by a file lock which process shows the window, and carries "bring it forward" requests
 * over a Unix socket. claim tries the lock: the winner replaces the socket file and listens, while
 * a loser sends one "present" line and reports itself forwarded. The lock alone settles the role,
 * so a socket that cannot be set up costs only the forwarding and leaves a note. Requests arrive
 * in on_incoming and go to the handler given to on_present. release undoes the claim, dropping the
 * lock last.
 */
#include "host/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmor::host {

namespace {

// The file stays on disk after release; only the lock on it matters. Deleting it could let two
// processes each lock a different file of the same name.
constexpr const char* lock_name = "window.lock";
constexpr const char* socket_name = "window.socket";
// Shared by both ends. The sender keeps ids of at most 495 bytes, so with "present " and the line
// end a message is at most 504 bytes and the reader's limit does not cut it.
constexpr std::size_t longest_message = 512;

// Asks the program listening at `path` to bring its window forward; "" on success.
std::string send_present(const std::string& path, const std::string& startup_id) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating NUL needs a place too, so a path exactly as long as the field is refused.
  if (path.size() >= sizeof address.sun_path) return "its socket's path is too long";
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  // Limits how long a later start waits on a running program that has stopped taking connections.
  const timeval wait{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  std::string failure;
  // The start-up id travels on one line; one that does not fit, or holds a line break, is dropped.
  const bool id_fits = startup_id.size() < longest_message - 16 &&
                       startup_id.find_first_of("\r\n") == std::string::npos;
  const std::string message = "present " + (id_fits ? startup_id : std::string()) + "\n";
  // MSG_NOSIGNAL turns a peer that has hung up into an error return instead of a SIGPIPE that
  // would end this process.
  const bool sent =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(message.size());
  // Read before close, which may overwrite errno.
  if (!sent) failure = std::strerror(errno);
  ::close(fd);
  return failure;
}

}  // namespace

std::unique_ptr<single_instance> single_instance::claim(const std::string& config_dir,
                                                        const std::string& startup_id) {
  std::unique_ptr<single_instance> self(new single_instance);
  const std::string lock_path = config_dir + "/" + lock_name;
  // O_CLOEXEC matters for the lock: a flock lasts while any copy of the descriptor is open, so a
  // child program that inherited it would keep the window claimed after this process ended.
  self->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (self->lock_fd_ < 0) {
    self->note_ = "cannot open " + lock_path + ": " + std::strerror(errno) +
                  "; the window opens without checking for another one";
    // The role is still its default, alone.
    return self;
  }
  const std::string socket_path = config_dir + "/" + socket_name;
  if (::flock(self->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(self->lock_fd_);
    self->lock_fd_ = -1;
    if (error != EWOULDBLOCK) {
      self->note_ = "cannot lock " + lock_path + ": " + std::strerror(error) +
                    "; the window opens without checking for another one";
      return self;
    }
    // Set whether or not the message gets through: the held lock already proves that another
    // process has the window.
    self->role_ = role::forwarded;
    const std::string failure = send_present(socket_path, startup_id);
    self->note_ = failure.empty() ? "Velmor Billiard is running already: its window was brought "
                                    "forward"
                                  : "Velmor Billiard is running already (its window could not be "
                                    "brought forward: " +
                                        failure + ")";
    return self;
  }
  self->role_ = role::primary;
  // Holding the lock, any socket file left here is one a program that ended without cleaning up
  // left behind.
  ::unlink(socket_path.c_str());
  if (socket_path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    self->note_ =
        "the configuration folder's path is too long for a socket: a second start "
        "cannot bring this window forward";
    return self;
  }
  std::string failure;
  GSocket* listening = nullptr;
  {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0) {
      failure = std::strerror(errno);
      if (fd >= 0) ::close(fd);
    } else {
      GError* error = nullptr;
      // On success the GSocket owns the descriptor and closes it; on failure it is still ours to
      // close.
      listening = g_socket_new_from_fd(fd, &error);
      if (listening == nullptr) {
        failure = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        ::close(fd);
      }
    }
  }
  if (listening != nullptr) {
    self->service_ = gobject_ptr<GSocketService>::adopt(g_socket_service_new());
    GError* error = nullptr;
    if (!g_socket_listener_add_socket(G_SOCKET_LISTENER(self->service_.get()), listening, nullptr,
                                      &error)) {
      failure = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      self->service_ = {};
    }
    // The listener holds its own reference once the socket is added. If adding failed, this drops
    // the last one and closes the socket.
    g_object_unref(listening);
  }
  if (!self->service_) {
    ::unlink(socket_path.c_str());
    self->note_ = "cannot listen on " + socket_path + ": " + failure +
                  "; a second start cannot bring this window forward";
    return self;
  }
  // Recorded only once listening works, so release removes a socket file only when this process is
  // serving it.
  self->socket_path_ = socket_path;
  // The handler gets a bare pointer to this object, which cannot be moved or copied and stops the
  // service in its destructor.
  g_signal_connect(self->service_.get(), "incoming", G_CALLBACK(on_incoming), self.get());
  g_socket_service_start(self->service_.get());
  return self;
}

single_instance::~single_instance() { release(); }

void single_instance::on_present(std::function<void(const std::string&)> present) {
  present_ = std::move(present);
}

gboolean single_instance::on_incoming(GSocketService*, GSocketConnection* connection, GObject*,
                                      gpointer self) {
  auto* instance = static_cast<single_instance*>(self);
  // Only the same user reaches the socket (its folder is 0700). The message is one short line
  // written at once; a peer that sends nothing is given up on after a second.
  GSocket* socket = g_socket_connection_get_socket(connection);
  g_socket_set_blocking(socket, TRUE);
  g_socket_set_timeout(socket, 1);
  std::string message;
  char buffer[128];
  while (message.size() < longest_message && message.find('\n') == std::string::npos) {
    const gssize got = g_socket_receive(socket, buffer, sizeof buffer, nullptr, nullptr);
    // Covers a closed connection, the timeout and an error alike; without a line end the request
    // is then ignored.
    if (got <= 0) break;
    message.append(buffer, static_cast<std::size_t>(got));
  }
  const auto end = message.find('\n');
  if (end == std::string::npos || !message.starts_with("present")) return TRUE;
  std::string startup_id = message.substr(0, end);
  // "present abc" leaves "abc". A bare "present" has only seven characters, so the count is capped
  // and the id comes out empty.
  startup_id.erase(0, std::min<std::size_t>(startup_id.size(), 8));  // "present "
  // A request that arrives before on_present has been called is dropped.
  if (instance->present_) instance->present_(startup_id);
  return TRUE;
}

// Can be called again, as the destructor does: each step clears what it released. In a forwarded
// process all three are empty, so the running program's socket file is left alone.
void single_instance::release() {
  if (service_) {
    g_socket_service_stop(service_.get());
    g_socket_listener_close(G_SOCKET_LISTENER(service_.get()));
    service_ = {};
  }
  if (!socket_path_.empty()) {
    ::unlink(socket_path_.c_str());
    socket_path_.clear();
  }
  // Comes after the socket file is removed: with the lock free earlier, a new start could create
  // its own socket there and lose it to the unlink above.
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

}  // namespace velmor::host
