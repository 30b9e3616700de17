#pragma once
// Sends the six-digit codes (e-mail confirmation, invitation to a business): by SMTP when a
// server is configured, otherwise into the log (the only log lines allowed to carry a code).
#include <memory>
#include <string>

namespace velmor::cloud::mail {

class mailer {
 public:
  virtual ~mailer() = default;
  // True when the codes go out by SMTP, false when they only reach the log.
  [[nodiscard]] virtual bool by_smtp() const = 0;
  // Blocking; runs on the worker pool. False when the message could not be handed over.
  virtual bool send_code(const std::string& to, const std::string& code) = 0;
  // The invitation to join `business` as `role`; the code is valid `valid_hours`.
  virtual bool send_invitation(const std::string& to, const std::string& business,
                               const std::string& role, const std::string& code,
                               int valid_hours) = 0;
};

std::unique_ptr<mailer> make_log_mailer();
// smtp://HOST[:PORT]; plain SMTP without authentication, for a relay on a trusted network.
std::unique_ptr<mailer> make_smtp_mailer(std::string url, std::string from);

}  // namespace velmor::cloud::mail
