// Writes on PostgreSQL go in lanes, one per business, committed side by side on the pool: a
// business whose write is held up holds up nobody else; the writes queued behind it share one
// commit, and one of them failing on the server (in a statement whose answer is read only with
// a later write's) takes nothing of its neighbours with it and leaves nothing of its own; a
// conflict is retried. Runs its own PostgreSQL server (Debian's /usr/lib/postgresql/15/bin, or
// VELMOR_PG_BIN) and is skipped where there is none.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud/store/database.h"
#include "cloud/store/postgres_database.h"
#include "cloud/sync/fanouts.h"
#include "cloud/sync/service.h"
#include "cloud/util/crypto.h"

namespace json = boost::json;
using namespace velmor::cloud;
using namespace std::chrono_literals;

namespace {

int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(s);
  return port;
}

// A throwaway server in a temporary directory (run as the postgres user when we are root).
struct pg_server {
  std::filesystem::path dir;
  std::string bin, as, url;
  bool up = false;

  pg_server() {
    const char* env = std::getenv("VELMOR_PG_BIN");
    bin = env ? env : "/usr/lib/postgresql/15/bin";
    if (!std::filesystem::exists(bin + "/initdb")) return;
    dir = std::filesystem::temp_directory_path() / ("velmor-pg-lanes-" + util::uuid_v4());
    std::filesystem::create_directories(dir);
    if (::geteuid() == 0) {
      as = "runuser -u postgres -- ";
      if (std::system(("chown postgres '" + dir.string() + "'").c_str()) != 0) return;
    }
    const auto data = dir / "data";
    const int port = free_port();
    if (run(as + "'" + bin + "/initdb' -D '" + data.string() +
            "' -U velmor --auth=trust -E UTF8 >/dev/null") != 0) {
      return;
    }
    up = run(as + "'" + bin + "/pg_ctl' -D '" + data.string() + "' -o '-p " + std::to_string(port) +
             " -k " + dir.string() + " -c listen_addresses=127.0.0.1' -l '" +
             (dir / "log").string() + "' -w start >/dev/null") == 0;
    url = "postgresql://velmor@127.0.0.1:" + std::to_string(port) + "/postgres";
  }
  ~pg_server() {
    if (dir.empty()) return;
    if (up) {
      (void)run(as + "'" + bin + "/pg_ctl' -D '" + (dir / "data").string() +
                "' -m immediate -w stop >/dev/null");
    }
    std::filesystem::remove_all(dir);
  }
  pg_server(const pg_server&) = delete;
  pg_server& operator=(const pg_server&) = delete;
  static int run(const std::string& command) { return std::system(command.c_str()); }
};

pg_server& server() {
  static pg_server s;
  return s;
}

// A statement-level fault, on the server: the `fail_at`-th statement a chosen body sends
// (counting from 0) is replaced by one PostgreSQL refuses. Deferred statements stay deferred,
// so the failure comes back only with a later statement's answer, as a real one would.
class faulty_connection final : public store::connection {
 public:
  faulty_connection(store::connection& inner, int fail_at, std::string failing_sql)
      : inner_(inner), fail_at_(fail_at), failing_sql_(std::move(failing_sql)) {}
  using store::connection::defer;
  using store::connection::exec;
  std::expected<store::result, std::string> exec(std::string_view sql,
                                                 std::span<const store::value> params) override {
    if (step_++ == fail_at_) return inner_.exec(failing_sql_, {});
    return inner_.exec(sql, params);
  }
  std::expected<void, std::string> defer(std::string_view sql,
                                         std::span<const store::value> params) override {
    if (step_++ == fail_at_) return inner_.defer(failing_sql_, {});
    return inner_.defer(sql, params);
  }
  std::expected<std::vector<store::result>, std::string> exec_all(
      std::span<const statement> list) override {
    if (step_ <= fail_at_ && fail_at_ < step_ + static_cast<int>(list.size())) {
      std::vector<statement> changed(list.begin(), list.end());
      changed[static_cast<std::size_t>(fail_at_ - step_)] = {failing_sql_, {}};
      step_ += static_cast<int>(list.size());
      return inner_.exec_all(changed);
    }
    step_ += static_cast<int>(list.size());
    return inner_.exec_all(list);
  }
  std::expected<void, std::string> flush() override { return inner_.flush(); }

 private:
  store::connection& inner_;
  int fail_at_, step_ = 0;
  std::string failing_sql_;
};

// Wraps the writes of the devices named in `faults` (device -> statement to fail, and how many
// times), and holds a device's write at its start while `hold` names it.
class test_database final : public store::database {
 public:
  explicit test_database(store::database& inner) : inner_(inner) {}
  [[nodiscard]] store::dialect kind() const override { return inner_.kind(); }
  std::expected<void, std::string> transact(const store::transaction_body& body,
                                            bool write) override {
    return inner_.transact(body, write);
  }
  std::expected<void, std::string> transact_in(std::string_view lane,
                                               const store::transaction_body& body,
                                               const store::transaction_body* announce) override {
    const std::string device = current_device;
    const store::transaction_body wrapped = [&, device](store::connection& c) {
      {
        std::unique_lock l(m);
        ++entered;
        cv.notify_all();
        cv.wait(l, [&] { return held != device; });
      }
      std::optional<fault> f;
      {
        const std::lock_guard l(m);
        auto it = faults.find(device);
        if (it != faults.end() && it->second.times > 0) {
          --it->second.times;
          f = it->second;
        }
      }
      if (!f) return body(c);
      faulty_connection faulty(c, f->fail_at, f->sql);
      return body(faulty);
    };
    if (!announce) return inner_.transact_in(lane, wrapped, nullptr);
    // A device in `mute` has its announcement refused by the server, every time.
    const store::transaction_body told = [&, device](store::connection& c) {
      bool muted = false;
      {
        const std::lock_guard l(m);
        muted = mute.contains(device);
      }
      if (!muted) return (*announce)(c);
      faulty_connection faulty(c, 0, "SELECT 1 / (SELECT 0)");
      return (*announce)(faulty);
    };
    return inner_.transact_in(lane, wrapped, &told);
  }

  struct fault {
    int fail_at;
    std::string sql;
    int times;
  };
  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, fault> faults;
  std::set<std::string> mute;
  std::string held;
  int entered = 0;
  static thread_local std::string current_device;

  void hold(const std::string& device) {
    const std::lock_guard l(m);
    held = device;
  }
  void let_go() {
    const std::lock_guard l(m);
    held.clear();
    cv.notify_all();
  }
  bool entered_at_least(int n) {
    std::unique_lock l(m);
    return cv.wait_for(l, 10s, [&] { return entered >= n; });
  }

 private:
  store::database& inner_;
};
thread_local std::string test_database::current_device;

json::value one_table(const std::string& device, int n) {
  const auto id = device + "-t" + std::to_string(n);
  return json::object{
      {"deviceId", device},
      {"operations", json::array{json::object{{"entity", "billiard_tables"},
                                              {"entityId", id},
                                              {"operation", "upsert"},
                                              {"payload", json::object{{"id", id}, {"name", "T"}}},
                                              {"opId", id + "-op"}}}}};
}

struct hall_on_postgres : ::testing::Test {
  std::unique_ptr<store::database> db;
  store::postgres_database* pg = nullptr;
  std::string url;

  void SetUp() override {
    ASSERT_TRUE(util::crypto_init());
    if (!server().up) GTEST_SKIP() << "no PostgreSQL server to run";
    // Each case in a database of its own.
    const std::string name = "lanes_" + util::uuid_v4().substr(0, 8);
    auto admin = store::open_database(server().url, 2);
    ASSERT_TRUE(admin.has_value()) << admin.error();
    ASSERT_TRUE((*admin)->transact(
        [&](store::connection& c) -> std::expected<void, std::string> {
          auto r = c.exec("CREATE DATABASE " + name);
          if (!r) return std::unexpected(r.error());
          return {};
        },
        false));
    url = server().url.substr(0, server().url.rfind('/') + 1) + name;
    auto opened = store::open_database(url, 8);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db = std::move(*opened);
    pg = dynamic_cast<store::postgres_database*>(db.get());
    ASSERT_NE(pg, nullptr);
    for (const char* b : {"b-1", "b-2"}) {
      ASSERT_TRUE(db->transact(
          [&](store::connection& c) -> std::expected<void, std::string> {
            auto r = c.exec(
                "INSERT INTO businesses (id, name, currency, type, version, created_at) VALUES "
                "($1, 'Hall', 'EUR', 'billiard', 0, 0)",
                {std::string(b)});
            if (!r) return std::unexpected(r.error());
            return {};
          },
          true));
    }
  }
};

std::vector<std::string> pulled(sync::service& svc, const principal& who,
                                std::vector<std::int64_t>* versions = nullptr) {
  std::vector<std::string> ids;
  const auto reply = svc.pull(who, "", "0");
  for (const auto& op : reply.body.at("operations").as_array()) {
    ids.emplace_back(op.at("entityId").as_string());
    if (versions) versions->push_back(std::stoll(std::string(op.at("version").as_string())));
  }
  return ids;
}

struct pusher {
  std::thread thread;
  std::optional<api_reply> reply;
  ~pusher() {
    if (thread.joinable()) thread.join();
  }
};

void push_from(pusher& p, sync::service& svc, const principal& who, const std::string& device,
               int n = 1) {
  p.thread = std::thread([&p, &svc, who, device, n] {
    test_database::current_device = device;
    p.reply = svc.push(who, device, one_table(device, n));
  });
}

bool all_applied(const api_reply& r) {
  if (r.status != 200) return false;
  for (const auto& x : r.body.at("results").as_array())
    if (x.at("status") != "applied") return false;
  return true;
}

TEST_F(hall_on_postgres, a_business_held_up_holds_up_no_other) {
  test_database tdb(*db);
  sync::no_fanout quiet;
  sync::service svc(tdb, quiet);
  const principal a{"u-1", "b-1"}, b{"u-2", "b-2"};

  tdb.hold("a-1");
  pusher first;
  push_from(first, svc, a, "a-1");
  ASSERT_TRUE(tdb.entered_at_least(1));
  // Another push of the same business waits behind it; one of another business does not.
  pusher same;
  push_from(same, svc, a, "a-2");
  pusher other;
  push_from(other, svc, b, "b-1");
  other.thread.join();
  ASSERT_TRUE(other.reply && all_applied(*other.reply));
  EXPECT_FALSE(same.reply.has_value());
  EXPECT_FALSE(first.reply.has_value());
  EXPECT_EQ(pulled(svc, b), std::vector<std::string>{"b-1-t1"});

  tdb.let_go();
  first.thread.join();
  same.thread.join();
  ASSERT_TRUE(first.reply && all_applied(*first.reply));
  ASSERT_TRUE(same.reply && all_applied(*same.reply));
  std::vector<std::int64_t> versions;
  EXPECT_EQ(pulled(svc, a, &versions), (std::vector<std::string>{"a-1-t1", "a-2-t1"}));
  EXPECT_EQ(versions, (std::vector<std::int64_t>{1, 2}));
}

TEST_F(hall_on_postgres, a_write_failing_inside_a_group_takes_only_itself) {
  const principal a{"u-1", "b-1"};
  // Where in its push the server refuses a statement: the lock and the reads that go with it,
  // the deferred writes at the end (read back only with the next push's first statement).
  for (const int fail_at : {0, 3, 4, 5, 6, 7}) {
    SCOPED_TRACE("fails statement " + std::to_string(fail_at));
    test_database tdb(*db);
    sync::no_fanout quiet;
    sync::service svc(tdb, quiet);
    const auto before = pulled(svc, a).size();
    const std::string round = std::to_string(fail_at);
    const std::vector<std::string> devices = {"d1-" + round, "d2-" + round, "bad-" + round,
                                              "d4-" + round, "d5-" + round};
    tdb.faults["bad-" + round] = {fail_at, "SELECT 1 / (SELECT 0)", 1};

    tdb.hold("d0-" + round);
    pusher first;
    push_from(first, svc, a, "d0-" + round);
    ASSERT_TRUE(tdb.entered_at_least(1));
    std::vector<pusher> group(devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) push_from(group[i], svc, a, devices[i]);
    const auto queued = [&] { return pg->queued_writes() == devices.size(); };
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !queued() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(queued());
    tdb.let_go();
    first.thread.join();
    for (auto& p : group) p.thread.join();
    EXPECT_GE(pg->largest_group(), devices.size());

    ASSERT_TRUE(first.reply && all_applied(*first.reply));
    for (std::size_t i = 0; i < devices.size(); ++i) {
      ASSERT_TRUE(group[i].reply.has_value());
      if (devices[i].starts_with("bad")) {
        EXPECT_EQ(group[i].reply->status, 500u);
      } else {
        EXPECT_TRUE(all_applied(*group[i].reply)) << devices[i];
      }
    }
    std::vector<std::int64_t> versions;
    const auto ids = pulled(svc, a, &versions);
    ASSERT_EQ(ids.size(), before + devices.size());
    const std::set<std::string> got(ids.begin() + static_cast<std::ptrdiff_t>(before), ids.end());
    EXPECT_EQ(got, (std::set<std::string>{"d0-" + round + "-t1", "d1-" + round + "-t1",
                                          "d2-" + round + "-t1", "d4-" + round + "-t1",
                                          "d5-" + round + "-t1"}));
    for (std::size_t i = 0; i < versions.size(); ++i)
      EXPECT_EQ(versions[i], static_cast<std::int64_t>(i + 1)) << "a gap in the versions";

    // Nothing of the failed push was kept, not even its claim: sent again, it is applied.
    test_database::current_device = "bad-" + round;
    const auto again = svc.push(a, "bad-" + round, one_table("bad-" + round, 1));
    EXPECT_TRUE(all_applied(again));
  }
}

TEST_F(hall_on_postgres, a_conflict_is_retried) {
  const principal a{"u-1", "b-1"};
  test_database tdb(*db);
  sync::no_fanout quiet;
  sync::service svc(tdb, quiet);
  // The server reports a serialization failure, then a deadlock; the third try goes through.
  tdb.faults["unlucky"] = {
      6, "DO $$ BEGIN RAISE EXCEPTION 'conflict' USING ERRCODE = '40001'; END $$", 1};
  test_database::current_device = "unlucky";
  auto reply = svc.push(a, "unlucky", one_table("unlucky", 1));
  EXPECT_TRUE(all_applied(reply));
  tdb.faults["unlucky"] = {
      6, "DO $$ BEGIN RAISE EXCEPTION 'deadlock' USING ERRCODE = '40P01'; END $$", 1};
  reply = svc.push(a, "unlucky", one_table("unlucky", 2));
  EXPECT_TRUE(all_applied(reply));
  // Anything else is not retried.
  tdb.faults["unlucky"] = {6, "SELECT 1 / (SELECT 0)", 1};
  reply = svc.push(a, "unlucky", one_table("unlucky", 3));
  EXPECT_EQ(reply.status, 500u);
  std::vector<std::int64_t> versions;
  EXPECT_EQ(pulled(svc, a, &versions), (std::vector<std::string>{"unlucky-t1", "unlucky-t2"}));
  EXPECT_EQ(versions, (std::vector<std::int64_t>{1, 2}));
}

TEST_F(hall_on_postgres,
       a_group_announces_what_it_stored_and_a_failed_announcement_silences_no_other) {
  const principal a{"u-1", "b-1"};
  test_database tdb(*db);
  std::mutex m;
  std::condition_variable heard;
  std::vector<std::string> delivered;  // the entity ids of the updates, as they arrive
  sync::postgres_fanout fanout(url, [&](const std::string& business, const json::object& event) {
    const std::lock_guard l(m);
    if (business != a.business_id) return;
    for (const auto& op : event.at("operations").as_array())
      delivered.emplace_back(op.at("entityId").as_string());
    heard.notify_all();
  });
  fanout.start();
  sync::service svc(tdb, fanout);
  // One write refused by the server inside the group, one whose announcement is refused.
  tdb.faults["bad"] = {3, "SELECT 1 / (SELECT 0)", 1};
  tdb.mute.insert("mute");

  tdb.hold("d0");
  pusher first;
  push_from(first, svc, a, "d0");
  ASSERT_TRUE(tdb.entered_at_least(1));
  const std::vector<std::string> devices = {"d1", "bad", "mute", "d4"};
  std::vector<pusher> group(devices.size());
  for (std::size_t i = 0; i < devices.size(); ++i) push_from(group[i], svc, a, devices[i]);
  for (auto until = std::chrono::steady_clock::now() + 10s;
       pg->queued_writes() != devices.size() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(pg->queued_writes(), devices.size());
  tdb.let_go();
  first.thread.join();
  for (auto& p : group) p.thread.join();

  ASSERT_TRUE(first.reply && all_applied(*first.reply));
  for (std::size_t i = 0; i < devices.size(); ++i) {
    ASSERT_TRUE(group[i].reply.has_value());
    if (devices[i] == "bad") {
      EXPECT_EQ(group[i].reply->status, 500u);
    } else {
      // An announcement that failed takes nothing of its write.
      EXPECT_TRUE(all_applied(*group[i].reply)) << devices[i];
    }
  }
  // The queued pushes joined the group in whatever order their threads reached it.
  std::vector<std::int64_t> versions;
  const auto ids = pulled(svc, a, &versions);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
            (std::set<std::string>{"d0-t1", "d1-t1", "mute-t1", "d4-t1"}));
  EXPECT_EQ(versions, (std::vector<std::int64_t>{1, 2, 3, 4}));

  // Every stored write but the muted one is announced, once each and in the order of its
  // versions; the refused write is not.
  std::vector<std::string> expected;
  for (const auto& id : ids) {
    if (id != "mute-t1") expected.push_back(id);
  }
  std::unique_lock l(m);
  heard.wait_for(l, 10s, [&] { return delivered.size() >= expected.size(); });
  heard.wait_for(l, 300ms, [&] { return delivered.size() > expected.size(); });
  EXPECT_EQ(delivered, expected);
  l.unlock();
  fanout.stop();
}

}  // namespace
