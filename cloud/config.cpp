/*
 * Turns the environment and the command line into one checked config, and writes the help text
 * from the same defaults. Settings are layered: a config starts with its built-in values, the
 * three limit variables replace some of them, and the flags are applied last. Parsing stops at the
 * first error and returns its message instead of a config, so a caller never sees a half-filled
 * one. The small parsers check text and range together and name the offending flag or variable in
 * their messages.
 */
#include "cloud/config.h"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace velmor::cloud {

const char* usage() {
  return "usage: velmor-cloud [--listen HOST:PORT] [--db sqlite:PATH|postgresql://...] [--web-root "
         "DIR]\n"
         "                    [--require-verification] [--smtp-url smtp://HOST[:PORT] --mail-from "
         "ADDR]\n"
         "                    [--cors-origin ORIGIN]... [--tls-cert FILE --tls-key FILE]\n"
         "                    [--ping-interval MS] [--ping-timeout MS] [--join-timeout MS]\n"
         "                    [--register-limit N] [--login-limit N] [--verify-limit N]\n"
         "                    [--hash-threads N] [--hash-queue N] [--trusted-proxy ADDR]...\n"
         "                    [--workers N] [--db-pool N] [--sync-threads N]\n";
}

std::string help() {
  // Because d is a fresh config, the limits printed are the built-in ones, even when the
  // environment variables that parse_args reads are set.
  const config d;  // the defaults, as the flags start from them
  const auto ms = [](std::chrono::milliseconds v) { return std::to_string(v.count()); };
  std::string text = std::string(usage()) + "       velmor-cloud backup FILE [--db sqlite:PATH]\n" +
                     "       velmor-cloud --help | --version\n";
  // The text alternates raw string pieces with values. In a piece ending with (default )" the last
  // parenthesis belongs to the literal's closing delimiter and is not printed; the one that
  // readers see is the first character of the next piece, R"()". Dropping either one breaks the
  // literal or the printed brackets.
  text += R"(
The cloud service of Velmor Billiard: accounts, sync between a business's devices, the realtime
channel, and the browser version of the program. Its API is under /api/v1 (GET /api/v1/health
answers {"status":"ok"}); the desktop program is pointed at http(s)://HOST:PORT.

Options:
  --listen HOST:PORT      address to listen on (default )" +
          d.listen_host + ":" + std::to_string(d.listen_port) + R"(; [::1]:PORT for IPv6)
  --db URL                the store: sqlite:PATH, or a postgresql://... connection string
                          (default sqlite:$XDG_DATA_HOME/velmor-cloud/cloud.db, here
                          )" +
          default_db_url() + R"()
  --web-root DIR          serve the browser build from DIR under /billiard/
  --require-verification  new accounts confirm their e-mail with a 6-digit code before signing in
  --smtp-url URL          send those codes through this SMTP server (smtp://HOST[:PORT]);
                          without it, the code is written to the log
  --mail-from ADDR        sender address of the codes (needed with --smtp-url)
  --cors-origin ORIGIN    also answer browsers on ORIGIN (repeatable; the desktop program's
                          origin is always allowed)
  --tls-cert FILE         serve HTTPS with this PEM certificate chain (with --tls-key)
  --tls-key FILE          the certificate's PEM private key
  --ping-interval MS      realtime: ping each socket this often (default )" +
          ms(d.ping_interval) + R"()
  --ping-timeout MS       realtime: close a socket that has not answered a ping this long
                          (default )" +
          ms(d.ping_timeout) + R"()
  --join-timeout MS       realtime: close a socket that has not joined its business this long
                          after opening (default )" +
          ms(d.join_timeout) + R"()
  --register-limit N      registrations per minute from one address, 0 for no limit (default )" +
          std::to_string(d.register_limit) + R"()
  --login-limit N         sign-ins per minute from one address (default )" +
          std::to_string(d.login_limit) + R"()
  --verify-limit N        e-mail confirmations per minute from one address (default )" +
          std::to_string(d.verify_limit) + R"()
  --hash-threads N        threads hashing passwords, 1 to 64 (default one per two cores)
  --hash-queue N          password hashes that may wait; beyond them requests are answered 503
                          at once (default )" +
          std::to_string(d.hash_queue) + R"()
  --trusted-proxy ADDR    a reverse proxy whose X-Forwarded-For names the client the limits
                          count (repeatable)
  --workers N             threads for the other database work: accounts, staff, realtime
                          sign-ins (default 4)
  --sync-threads N        threads that serve push, pull and checksum (default: one per
                          PostgreSQL connection of --db-pool, 16 on SQLite); most of their
                          time they wait for the database, so many cost little CPU
  --db-pool N             PostgreSQL connections (default 32; each process of a shared
                          database opens this many, and one more for its listener)
  -h, --help              print this help and exit
  --version               print the version and exit

Commands:
  backup FILE [--db sqlite:PATH]
                          copy the SQLite store (default the --db default above) to FILE while
                          the service runs: one consistent, self-contained copy, readable by its
                          owner alone. To restore it, stop the service and put the copy in the
                          store's place (see the README). Back up a PostgreSQL store with pg_dump.

Environment:
  VELMOR_CLOUD_REGISTER_LIMIT, VELMOR_CLOUD_LOGIN_LIMIT, VELMOR_CLOUD_VERIFY_LIMIT
                          defaults of the three limits, which the flags override
The packaged service reads its settings from /etc/velmor-cloud/velmor-cloud.env.
)";
  return text;
}

// Uses XDG_DATA_HOME first, then HOME, then the current directory; a variable that is set but
// empty counts as unset. With only HOME=/srv/v the result is
// sqlite:/srv/v/.local/share/velmor-cloud/cloud.db. Only the text is built here: no directory is
// created and no file is looked for.
std::string default_db_url() {
  std::string base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.local/share";
  } else {
    base = ".";
  }
  return "sqlite:" + base + "/velmor-cloud/cloud.db";
}

namespace {

// Accepts 1 to 3600000, which is one hour. The whole text must be digits: from_chars stops at the
// first other character, so for "500ms" end falls short of the end of the text and the value is
// refused. A number too large for long long is caught through ec.
std::expected<std::chrono::milliseconds, std::string> parse_ms(std::string_view flag,
                                                               std::string_view v) {
  long long n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n <= 0 || n > 3600000) {
    return std::unexpected(std::string(flag) +
                           " takes a number of milliseconds between 1 and 3600000");
  }
  return std::chrono::milliseconds(n);
}

// Both bounds are inclusive. from_chars takes no sign for an unsigned type, so "-1" is an error
// and does not wrap round to a huge count; blanks and a leading plus are refused as well. The
// first parameter serves only the message, which is why limit_from_env can pass a variable's name.
std::expected<unsigned, std::string> parse_count(std::string_view flag, std::string_view v,
                                                 unsigned low, unsigned high) {
  unsigned n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < low || n > high) {
    return std::unexpected(std::string(flag) + " takes a whole number between " +
                           std::to_string(low) + " and " + std::to_string(high));
  }
  return n;
}

// Upper bound of the three per-minute limits, from the environment or from flags, and of
// --hash-queue as well.
constexpr unsigned max_rate = 1000000;

// A limit from the environment is a default like the built-in one: a bad value stops the start.
std::expected<void, std::string> limit_from_env(const char* name, unsigned& into) {
  const char* v = std::getenv(name);
  // An unset or empty variable keeps the value that is already in the config.
  if (!v || !*v) return {};
  auto n = parse_count(name, v, 0, max_rate);
  if (!n) return std::unexpected(n.error());
  into = *n;
  return {};
}

// Splits the address into host and port, and writes to the config only after both have passed, so
// a refused value changes nothing. The host is only checked for being non-empty; whether it can be
// resolved or bound is not known here.
std::expected<void, std::string> parse_listen(config& c, std::string_view v) {
  std::string_view host, port;
  if (v.starts_with('[')) {  // [::1]:8787
    // In "[::1]:8787" the bracket closes at index 4, so the host is the three characters from
    // index 1, "::1", and the port starts at index 6. The brackets are dropped from the stored
    // host. The length check comes before v[close + 1] is read, so "[::1]" alone is refused
    // without reading past the end.
    const auto close = v.find(']');
    if (close == std::string_view::npos || close + 1 >= v.size() || v[close + 1] != ':') {
      return std::unexpected("--listen takes HOST:PORT");
    }
    host = v.substr(1, close - 1);
    port = v.substr(close + 2);
  } else {
    const auto colon = v.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("--listen takes HOST:PORT");
    host = v.substr(0, colon);
    port = v.substr(colon + 1);
  }
  unsigned n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // An empty port, as in "localhost:", fails through ec, while port 0 passes. The upper bound has
  // to be tested before the cast below, which would turn 65536 into 0.
  if (host.empty() || ec != std::errc() || end != port.data() + port.size() || n > 65535) {
    return std::unexpected("--listen takes HOST:PORT");
  }
  c.listen_host = std::string(host);
  c.listen_port = static_cast<std::uint16_t>(n);
  return {};
}

}  // namespace

// When a single-valued flag is repeated the last one wins, while --cors-origin and --trusted-proxy
// collect their values. --help and --version only set a mark and parsing goes on, so a wrong
// option after them is still an error.
std::expected<config, std::string> parse_args(int argc, char** argv) {
  config c;
  // This runs before the flags so that they can override it. A malformed variable therefore stops
  // the start even when a flag would have replaced its value.
  for (auto [name, into] : {std::pair{"VELMOR_CLOUD_REGISTER_LIMIT", &c.register_limit},
                            std::pair{"VELMOR_CLOUD_LOGIN_LIMIT", &c.login_limit},
                            std::pair{"VELMOR_CLOUD_VERIFY_LIMIT", &c.verify_limit}}) {
    if (auto ok = limit_from_env(name, *into); !ok) return std::unexpected(ok.error());
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    // Moves the loop's own index on to the value, so it must be called at most once per flag. The
    // next argument is taken whatever it looks like: in "--db --workers 4" the store becomes
    // "--workers", and "4" is then reported as an unknown option.
    const auto value = [&]() -> std::expected<std::string_view, std::string> {
      if (i + 1 >= argc) return std::unexpected(std::string(flag) + " needs a value");
      return std::string_view(argv[++i]);
    };
    // Starts as success; of the branches below only --listen assigns to it, and the check after
    // the chain passes its error on.
    std::expected<void, std::string> ok;
    if (flag == "--help" || flag == "-h") {
      c.show_help = true;
    } else if (flag == "--version") {
      c.show_version = true;
    } else if (flag == "--require-verification") {
      c.require_verification = true;
    } else if (flag == "--listen" || flag == "--db" || flag == "--web-root" ||
               flag == "--smtp-url" || flag == "--mail-from" || flag == "--cors-origin" ||
               flag == "--tls-cert" || flag == "--tls-key" || flag == "--ping-interval" ||
               flag == "--ping-timeout" || flag == "--join-timeout" || flag == "--register-limit" ||
               flag == "--login-limit" || flag == "--verify-limit" || flag == "--hash-threads" ||
               flag == "--hash-queue" || flag == "--trusted-proxy") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      // Each flag named in the condition above needs its own arm in this chain. One without an arm
      // would drop into the last else, be read as a count and overwrite hash_queue.
      if (flag == "--listen")
        ok = parse_listen(c, *v);
      else if (flag == "--db")
        c.db_url = std::string(*v);
      else if (flag == "--web-root")
        c.web_root = std::string(*v);
      else if (flag == "--smtp-url")
        c.smtp_url = std::string(*v);
      else if (flag == "--mail-from")
        c.mail_from = std::string(*v);
      else if (flag == "--cors-origin")
        c.cors_origins.emplace_back(*v);
      else if (flag == "--trusted-proxy")
        c.trusted_proxies.emplace_back(*v);
      else if (flag == "--tls-cert")
        c.tls_cert = std::string(*v);
      else if (flag == "--tls-key")
        c.tls_key = std::string(*v);
      else if (flag == "--ping-interval" || flag == "--ping-timeout" || flag == "--join-timeout") {
        // The conditional expression below yields a reference to one of the three fields, so a
        // single assignment serves all three flags.
        auto ms = parse_ms(flag, *v);
        if (!ms) return std::unexpected(ms.error());
        (flag == "--ping-interval"  ? c.ping_interval
         : flag == "--ping-timeout" ? c.ping_timeout
                                    : c.join_timeout) = *ms;
      } else {
        // Only --hash-threads has the range 1 to 64; the limits and the queue take 0 to max_rate,
        // so zero is valid for them.
        const bool threads = flag == "--hash-threads";
        auto n = parse_count(flag, *v, threads ? 1 : 0, threads ? 64 : max_rate);
        if (!n) return std::unexpected(n.error());
        if (flag == "--register-limit")
          c.register_limit = *n;
        else if (flag == "--login-limit")
          c.login_limit = *n;
        else if (flag == "--verify-limit")
          c.verify_limit = *n;
        else if (threads)
          c.hash_threads = *n;
        else
          c.hash_queue = *n;
      }
      if (!ok) return std::unexpected(ok.error());
    } else if (flag == "--workers" || flag == "--db-pool" || flag == "--sync-threads") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      // Zero is refused here, unlike for the limits: each of these counts must be from 1 to 1024.
      auto n = parse_count(flag, *v, 1, 1024);
      if (!n) return std::unexpected(n.error());
      (flag == "--workers" ? c.workers : flag == "--db-pool" ? c.db_pool : c.sync_threads) = *n;
    } else {
      return std::unexpected("unknown option " + std::string(flag));
    }
  }
  // True when exactly one of the two is given; both or neither pass. The check waits until after
  // the loop because the flags may come in either order.
  if (c.tls_cert.empty() != c.tls_key.empty()) {
    return std::unexpected("--tls-cert and --tls-key go together");
  }
  // The reverse is accepted: --mail-from without --smtp-url is kept and raises no error.
  if (!c.smtp_url.empty() && c.mail_from.empty())
    return std::unexpected("--smtp-url needs --mail-from");
  // Filled in last, so the environment is consulted only when --db was absent or given an empty
  // value.
  if (c.db_url.empty()) c.db_url = default_db_url();
  return c;
}

}  // namespace velmor::cloud
