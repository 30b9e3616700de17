// velmor-cloud: accounts, sync and the realtime channel for Velmor Billiard devices.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cloud/accounts/accounts.h"
#include "cloud/backup.h"
#include "cloud/config.h"
#include "cloud/http/router.h"
#include "cloud/http/server.h"
#include "cloud/mail/mailer.h"
#include "cloud/realtime/hub.h"
#include "cloud/store/database.h"
#include "cloud/store/postgres_database.h"
#include "cloud/sync/fanouts.h"
#include "cloud/sync/service.h"
#include "cloud/util/crypto.h"
#include "cloud/util/log.h"

namespace {

using namespace velmor::cloud;
namespace asio = boost::asio;

// Test runs (VELMOR_CLOUD_TESTING=1) may shorten the refresh grace, the access token's life and
// an invitation's, so that a suite need not wait; nothing else reads these variables.
void apply_test_overrides(accounts::settings& s) {
  const char* testing = std::getenv("VELMOR_CLOUD_TESTING");
  if (!testing || std::string_view(testing) != "1") return;
  if (const char* grace = std::getenv("VELMOR_CLOUD_REFRESH_GRACE_MS")) {
    const long long ms = std::atoll(grace);
    if (ms > 0) s.refresh_grace_ms = ms;
  }
  if (const char* ttl = std::getenv("VELMOR_CLOUD_ACCESS_TTL_MS")) {
    const long long ms = std::atoll(ttl);
    if (ms > 0) s.access_ttl_ms = ms;
  }
  if (const char* ttl = std::getenv("VELMOR_CLOUD_INVITATION_TTL_MS")) {
    const long long ms = std::atoll(ttl);
    if (ms > 0) s.invitation_ttl_ms = ms;
  }
}

std::optional<asio::ssl::context> make_tls(const config& c) {
  if (c.tls_cert.empty()) return std::nullopt;
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                  asio::ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  ctx.use_certificate_chain_file(c.tls_cert, ec);
  if (!ec) ctx.use_private_key_file(c.tls_key, asio::ssl::context::pem, ec);
  if (ec) return std::nullopt;
  return ctx;
}

int run(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "backup") return run_backup_command(argc, argv);
  auto parsed = parse_args(argc, argv);
  if (!parsed) {
    std::cerr << "velmor-cloud: " << parsed.error() << "\n" << usage();
    return 2;
  }
  const config cfg = std::move(*parsed);
  if (cfg.show_help) {
    std::cout << help();
    return 0;
  }
  if (cfg.show_version) {
    std::cout << version_text << '\n';
    return 0;
  }
  if (!util::crypto_init()) {
    util::log_line("cannot start libsodium");
    return 1;
  }
  auto db = store::open_database(cfg.db_url, cfg.db_pool);
  if (!db) {
    util::log_line("cannot open the database: " + db.error());
    return 1;
  }
  auto tls = make_tls(cfg);
  if (!cfg.tls_cert.empty() && !tls) {
    util::log_line("cannot load the TLS certificate or key");
    return 1;
  }

  auto mailer = cfg.smtp_url.empty() ? mail::make_log_mailer()
                                     : mail::make_smtp_mailer(cfg.smtp_url, cfg.mail_from);
  accounts::settings account_settings;
  account_settings.require_verification = cfg.require_verification;
  apply_test_overrides(account_settings);
  accounts::service accounts(**db, *mailer, account_settings);

  asio::io_context ioc;
  // Blocking work (database, files, mail) never runs on the socket threads; password hashing
  // has a lane of its own, so that a flood of sign-ups cannot hold up sync. Sync has threads of
  // its own too, as many as the store can keep busy: a push spends nearly all its time waiting
  // for its commit, and on PostgreSQL the businesses' writes commit side by side, one per pooled
  // connection, so a thread per connection lets every one of them be in flight. On SQLite the
  // writes of every business share one writer's commits: more waiting pushes make larger groups.
  asio::thread_pool workers(cfg.workers ? cfg.workers : 4);
  const bool on_postgres = (*db)->kind() == store::dialect::postgres;
  const unsigned sync_threads =
      cfg.sync_threads ? cfg.sync_threads
      : on_postgres
          ? (cfg.db_pool ? cfg.db_pool
                         : static_cast<unsigned>(store::postgres_database::default_pool_size))
          : 16u;
  asio::thread_pool syncing(sync_threads);
  http::hash_lane hashing(cfg.hash_threads ? cfg.hash_threads : http::hash_lane::default_threads(),
                          cfg.hash_queue);

  realtime::options rt;
  rt.ping_interval = cfg.ping_interval;
  rt.ping_timeout = cfg.ping_timeout;
  rt.join_timeout = cfg.join_timeout;
  rt.cors_origins.insert(cfg.cors_origins.begin(), cfg.cors_origins.end());
  rt.cors_origins.insert(app_origin);
  // Token lookups are blocking store reads: they run on the worker pool, not on socket threads.
  realtime::hub hub(
      workers.get_executor(), rt,
      [&accounts](std::string_view token) -> std::optional<realtime::membership> {
        auto grant = accounts.grant_of(token);
        if (!grant) return std::nullopt;
        return realtime::membership{
            grant->who.business_id, grant->family_id,
            std::chrono::system_clock::time_point(std::chrono::milliseconds(grant->expires_at))};
      });
  const auto deliver = [&hub](const std::string& business, const boost::json::object& event) {
    hub.publish_local(business, event);
  };
  std::unique_ptr<sync::fanout> fanout;
  sync::postgres_fanout* pg_fanout = nullptr;
  if ((*db)->kind() == store::dialect::postgres) {
    auto pg = std::make_unique<sync::postgres_fanout>(
        cfg.db_url, deliver, [&hub](const std::string& family) { hub.revoke_family(family); },
        [&hub] { return hub.joined_businesses(); });
    pg->start();
    pg_fanout = pg.get();
    fanout = std::move(pg);
  } else {
    fanout = std::make_unique<sync::local_fanout>(deliver);
  }
  sync::service sync(**db, *fanout);
  // Staff changes tell the business's terminals to fetch the staff list again.
  accounts.announce_staff_through(*fanout);
  // A revoked family's sockets leave their rooms at once here, and on the other processes of a
  // shared PostgreSQL through the listener.
  accounts.on_revocation([&hub, pg_fanout, &db](const std::string& family) {
    hub.revoke_family(family);
    if (!pg_fanout) return;
    auto told = (*db)->transact(
        [&](store::connection& c) { return sync::postgres_fanout::announce_revocation(c, family); },
        true);
    if (!told) util::log_line("announcing a revoked token family failed: " + told.error());
  });

  http::router_settings rs;
  rs.web_root = cfg.web_root;
  rs.cors_origins.insert(cfg.cors_origins.begin(), cfg.cors_origins.end());
  rs.register_limit = cfg.register_limit;
  rs.login_limit = cfg.login_limit;
  rs.verify_limit = cfg.verify_limit;
  rs.trusted_proxies.insert(cfg.trusted_proxies.begin(), cfg.trusted_proxies.end());
  http::router routes(std::move(rs), accounts, sync);
  http::server server(ioc, workers, syncing, hashing, routes, &hub, tls ? &*tls : nullptr);
  auto endpoint = server.listen(cfg.listen_host, cfg.listen_port);
  if (!endpoint) {
    util::log_line(endpoint.error());
    return 1;
  }
  util::log_line(std::string("listening on ") + (tls ? "https://" : "http://") + cfg.listen_host +
                 ":" + std::to_string(endpoint->port()) + " (" +
                 ((*db)->kind() == store::dialect::postgres ? "PostgreSQL" : "SQLite") + ")");

  asio::signal_set signals(ioc, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    util::log_line("stopping: finishing requests in flight");
    server.stop();
    hub.shutdown();
    // Whatever has not ended within ten seconds is cut off.
    std::thread([&ioc] {
      std::this_thread::sleep_for(std::chrono::seconds(10));
      ioc.stop();
    }).detach();
  });

  std::vector<std::thread> threads;
  const unsigned extra = std::max(1u, std::min(4u, std::thread::hardware_concurrency())) - 1;
  for (unsigned i = 0; i < extra; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  if (pg_fanout) pg_fanout->stop();
  workers.join();
  syncing.join();
  hashing.join();
  util::log_line("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Every thread's heap grows in large steps and is not handed back to the system as it empties:
  // growing or trimming a heap changes the process's memory map, which waits for the map's lock,
  // and password hashing takes that lock for every hash (it maps and unmaps 64 MiB). Under a
  // flood of sign-ups a sync thread whose heap had to grow waited seconds for it.
  (void)mallopt(M_TOP_PAD, 16 << 20);
  (void)mallopt(M_TRIM_THRESHOLD, 256 << 20);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    util::log_line(std::string("stopped by an unexpected error: ") + e.what());
  } catch (...) {
    util::log_line("stopped by an unexpected error");
  }
  return 1;
}
