/*
 * Delivers codes in one of two ways behind the mailer interface: as a log line, or as a plain-text
 * message over SMTP. The factories at the end choose the class, and callers see only the
 * interface. Both SMTP messages go through one private send, which opens a new connection for
 * each, walks the dialogue step by step and reports success only once the server has accepted the
 * message. The log lines of the SMTP path carry neither the address nor the code.
 */
#include "cloud/mail/mailer.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string_view>

#include "cloud/util/log.h"

namespace velmor::cloud::mail {

namespace {

// A business name is the owner's text: in a log line or a mail body it must not start a line of
// its own (a lone "." would end the SMTP message).
std::string one_line(std::string_view text) {
  // Each CR and LF becomes one space, so "A\r\nB" turns into "A", two spaces, "B", and the length
  // stays the same.
  std::string out;
  out.reserve(text.size());
  for (const char c : text) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  return out;
}

// Reports success every time, since writing the line is the whole delivery. The invitation's
// lifetime is ignored here and does not appear in the log.
class log_mailer final : public mailer {
 public:
  [[nodiscard]] bool by_smtp() const override { return false; }
  bool send_code(const std::string& to, const std::string& code) override {
    util::log_line("verification code for " + to + ": " + code);
    return true;
  }
  bool send_invitation(const std::string& to, const std::string& business, const std::string& role,
                       const std::string& code, int) override {
    util::log_line("invitation code for " + to + " to join " + one_line(business) + " as " + role +
                   ": " + code);
    return true;
  }
};

// An address goes into the SMTP dialogue verbatim, so it must not be able to end a command line
// or the path brackets.
bool safe_address(std::string_view a) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative and fail the 0x21
  // test, so UTF-8 addresses would be refused. The limit itself excludes control characters and
  // the space.
  for (const char c : a) {
    if (static_cast<unsigned char>(c) < 0x21 || c == '<' || c == '>' || c == 0x7F) return false;
  }
  return !a.empty();
}

class smtp_mailer final : public mailer {
 public:
  smtp_mailer(std::string host, std::string port, std::string from)
      : host_(std::move(host)), port_(std::move(port)), from_(std::move(from)) {}

  [[nodiscard]] bool by_smtp() const override { return true; }

  bool send_code(const std::string& to, const std::string& code) override {
    // The 15 minutes are fixed text, because this call is given no lifetime; an invitation
    // receives its hours as an argument.
    return send(to, "Your Velmor Billiard code",
                "Your confirmation code is " + code + ".\r\nIt is valid for 15 minutes.",
                "verification mail");
  }

  bool send_invitation(const std::string& to, const std::string& business, const std::string& role,
                       const std::string& code, int valid_hours) override {
    return send(to, "Your invitation to Velmor Billiard",
                "You are invited to join " + one_line(business) + " as " + role +
                    ".\r\nYour invitation code is " + code + ".\r\nIt is valid for " +
                    std::to_string(valid_hours) + " hours.",
                "invitation mail");
  }

 private:
  // `body` holds no line of its own that is a lone "." (its texts are one_line()).
  bool send(const std::string& to, const std::string& subject, const std::string& body,
            std::string_view what) {
    // from_ is stored unchecked by the constructor, so it is tested here with the recipient,
    // before any connection is made.
    if (!safe_address(to) || !safe_address(from_)) {
      util::log_line("mail not sent: unusable address");
      return false;
    }
    boost::asio::ip::tcp::iostream s;
    // One deadline set before connecting covers the whole exchange, not 20 seconds per step, which
    // bounds how long a worker thread can be held.
    s.expires_after(std::chrono::seconds(20));
    s.connect(host_, port_);
    if (!s) {
      util::log_line("mail not sent: cannot reach the SMTP server");
      return false;
    }
    // Reads one whole reply and compares only the first digit of its code: "250-SIZE" reads on,
    // "250 OK" ends with true for '2'. getline leaves the "\r" in place, so a bare code arrives as
    // four characters, "250\r", and counts as a last line. A timeout or a closed connection ends
    // the loop with false.
    const auto expect = [&s](char first) {
      std::string line;
      // Multi-line replies repeat the code with "-" until the last line, which has a space.
      while (std::getline(s, line)) {
        if (line.size() < 4 || line[0] != first) return false;
        if (line[3] == ' ' || line.size() == 4 || line[3] == '\r') return true;
      }
      return false;
    };
    const auto say = [&s](const std::string& command) {
      s << command << "\r\n";
      s.flush();
    };
    // The server speaks first, so its greeting is read before EHLO. From here each command waits
    // for the reply to the one before, and the first failure skips all later steps.
    bool ok = expect('2');
    if (ok) {
      say("EHLO velmor-cloud");
      ok = expect('2');
    }
    if (ok) {
      say("MAIL FROM:<" + from_ + ">");
      ok = expect('2');
    }
    if (ok) {
      say("RCPT TO:<" + to + ">");
      ok = expect('2');
    }
    if (ok) {
      say("DATA");
      // DATA is answered with a 3xx code, meaning the server now waits for the text; the 2xx comes
      // after the closing dot.
      ok = expect('3');
    }
    if (ok) {
      // The empty line separates headers from body. The final "." becomes a line of its own
      // through the CRLF that say appends, and that line ends the message.
      say("From: <" + from_ + ">\r\nTo: <" + to + ">\r\nSubject: " + subject +
          "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n.");
      ok = expect('2');
    }
    // The reply to QUIT is not awaited, as the message has already been accepted and the result is
    // settled.
    if (ok) say("QUIT");
    util::log_line(ok ? std::string(what) + " handed to the SMTP server"
                      : "mail not sent: the SMTP server refused it");
    return ok;
  }

  std::string host_, port_, from_;
};

}  // namespace

std::unique_ptr<mailer> make_log_mailer() { return std::make_unique<log_mailer>(); }

std::unique_ptr<mailer> make_smtp_mailer(std::string url, std::string from) {
  std::string_view rest(url);
  if (rest.starts_with("smtp://")) rest.remove_prefix(7);
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  std::string host(rest), port = "25";
  // Colons inside brackets belong to an IPv6 address, so a "]" rules out the simple split. For
  // "[x]:587" the bracket closes at index 2, the host is the text between the brackets, and the
  // port starts at index 4.
  if (auto colon = rest.rfind(':');
      colon != std::string_view::npos && rest.find(']') == std::string_view::npos) {
    host = std::string(rest.substr(0, colon));
    port = std::string(rest.substr(colon + 1));
  } else if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    host = std::string(rest.substr(1, close - 1));
    if (close + 1 < rest.size() && rest[close + 1] == ':')
      port = std::string(rest.substr(close + 2));
  }
  return std::make_unique<smtp_mailer>(std::move(host), std::move(port), std::move(from));
}

}  // namespace velmor::cloud::mail
