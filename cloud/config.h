#pragma once
// The command line of velmor-cloud.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace velmor::cloud {

struct config {
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 8787;
  std::string db_url;  // empty: sqlite under the user's data directory
  std::string web_root;
  bool require_verification = false;
  std::string smtp_url;
  std::string mail_from;
  std::vector<std::string> cors_origins;
  std::string tls_cert;
  std::string tls_key;
  // Both ends notice a dead realtime connection within ping_interval + ping_timeout.
  std::chrono::milliseconds ping_interval{4000};
  std::chrono::milliseconds ping_timeout{4000};
  // A realtime socket that has not joined its business this long after opening is closed.
  std::chrono::milliseconds join_timeout{45000};
  // Requests per minute from one address (0: no limit). The environment variables
  // VELMOR_CLOUD_REGISTER_LIMIT, VELMOR_CLOUD_LOGIN_LIMIT and VELMOR_CLOUD_VERIFY_LIMIT give the
  // defaults the flags override.
  unsigned register_limit = 10;
  unsigned login_limit = 30;
  unsigned verify_limit = 20;
  // argon2id runs on its own threads, at a lower priority than sync; requests that would wait
  // beyond the queue are answered 503 at once.
  unsigned hash_threads = 0;  // 0: one per two cores, at least one
  unsigned hash_queue = 8;
  // Threads for blocking work (database, mail), and PostgreSQL connections; 0: the defaults
  // (see main.cpp and postgres_database.h).
  unsigned workers = 0;
  unsigned db_pool = 0;
  // Threads that serve sync (push, pull, checksum); 0: as many as the store can keep busy.
  unsigned sync_threads = 0;
  // Reverse proxies whose X-Forwarded-For names the client the limits count.
  std::vector<std::string> trusted_proxies;
  bool show_help = false;
  bool show_version = false;
};

inline constexpr const char* version_text = "velmor-cloud 0.1.0";

// The desktop application's pages come from this origin; it is always allowed.
inline constexpr const char* app_origin = "velmor://app";

std::expected<config, std::string> parse_args(int argc, char** argv);
// $XDG_DATA_HOME (or ~/.local/share) /velmor-cloud/cloud.db
std::string default_db_url();
// The synopsis, shown with a mistake on the command line.
const char* usage();
// --help: every flag with its default, the backup command, the environment.
std::string help();

}  // namespace velmor::cloud
