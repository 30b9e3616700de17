#pragma once
// One window per hall database. The first start of the program takes an exclusive lock in its
// configuration folder and listens on a socket beside it; a later start on the same folder finds
// the lock taken, asks the running program through the socket to bring its window forward, and
// ends. Each configuration folder (each XDG_CONFIG_HOME) has a window of its own, so programs with
// separate data directories run side by side; terminal commands (backup, light, …) never take the
// lock.
#include <functional>
#include <memory>
#include <string>

#include <gio/gio.h>

#include "host/gobject_ptr.h"

namespace velmor::host {

class single_instance {
 public:
  enum class role {
    primary,    // this process shows the window; later starts reach on_present
    forwarded,  // another process shows it and was asked to bring it forward
    alone,      // no lock could be had (no folder for it): the window opens without one
  };

  // Claims the window for the folder `config_dir`. `startup_id` is the start-up notification of
  // this start (DESKTOP_STARTUP_ID), passed on when forwarding so that the desktop lets the running
  // window take the focus.
  static std::unique_ptr<single_instance> claim(const std::string& config_dir,
                                                const std::string& startup_id);

  single_instance(single_instance&&) = delete;
  single_instance& operator=(single_instance&&) = delete;
  single_instance(const single_instance&) = delete;
  single_instance& operator=(const single_instance&) = delete;
  ~single_instance();

  [[nodiscard]] role which() const { return role_; }
  // Why the role is not primary, for the terminal.
  [[nodiscard]] const std::string& note() const { return note_; }

  // Called on the main loop with the start-up id a later start sent ("" when it had none).
  void on_present(std::function<void(const std::string& startup_id)> present);

  // Stops listening and lets the next start take the window (the program is closing).
  void release();

 private:
  single_instance() = default;
  static gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*,
                              gpointer self);

  role role_ = role::alone;
  std::string note_;
  int lock_fd_ = -1;
  std::string socket_path_;
  gobject_ptr<GSocketService> service_;
  std::function<void(const std::string&)> present_;
};

}  // namespace velmor::host
