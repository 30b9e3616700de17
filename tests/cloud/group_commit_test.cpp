// Pushes that arrive together on SQLite share one commit, and still each stands alone: a push
// that fails inside a group leaves its neighbours' operations committed and none of its own;
// nobody is answered before the group's log has reached the disk; a pull meanwhile neither
// waits for that sync nor sees the writes it carries. When the shared commit itself fails, each
// write is committed on its own instead.
//
// The log's syncs are held and counted by a small VFS wrapped around SQLite's own, made the
// default for this test process.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud/store/database.h"
#include "cloud/store/sqlite_database.h"
#include "cloud/sync/service.h"
#include "cloud/util/crypto.h"

namespace json = boost::json;
using namespace velmor::cloud;
using namespace std::chrono_literals;

namespace {

// ---- The log's syncs: held while the gate is closed, let through one by one or all at once.
struct sync_gate {
  std::mutex m;
  std::condition_variable cv;
  bool closed = false;
  int passes = 0;     // syncs allowed through a closed gate
  int waiting = 0;    // syncs held right now
  int done = 0;       // syncs that went through
  int fail_next = 0;  // syncs to answer with an I/O error instead

  int on_sync() {
    std::unique_lock l(m);
    ++waiting;
    cv.notify_all();
    cv.wait(l, [&] { return !closed || passes > 0; });
    if (closed) --passes;
    --waiting;
    ++done;
    cv.notify_all();
    if (fail_next > 0) {
      --fail_next;
      return SQLITE_IOERR_FSYNC;
    }
    return SQLITE_OK;
  }
  // Closes the gate and counts syncs from here on.
  void close() {
    const std::lock_guard l(m);
    closed = true;
    passes = 0;
    done = 0;
  }
  void open() {
    const std::lock_guard l(m);
    closed = false;
    cv.notify_all();
  }
  void let_one_through() {
    const std::lock_guard l(m);
    ++passes;
    cv.notify_all();
  }
  // Waits (at most ten seconds) until `n` syncs have gone through and one more is held.
  bool held_after(int n) {
    std::unique_lock l(m);
    return cv.wait_for(l, 10s, [&] { return done == n && waiting == 1; });
  }
  int count() {
    const std::lock_guard l(m);
    return done;
  }
};

sync_gate gate;
sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs gated_vfs;

struct gated_file {
  sqlite3_file base;
  sqlite3_file* real;
  bool wal;
};
gated_file* G(sqlite3_file* f) { return reinterpret_cast<gated_file*>(f); }
sqlite3_file* R(sqlite3_file* f) { return G(f)->real; }

int g_close(sqlite3_file* f) { return R(f)->pMethods->xClose(R(f)); }
int g_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  return R(f)->pMethods->xRead(R(f), b, n, o);
}
int g_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return R(f)->pMethods->xWrite(R(f), b, n, o);
}
int g_truncate(sqlite3_file* f, sqlite3_int64 s) { return R(f)->pMethods->xTruncate(R(f), s); }
int g_sync(sqlite3_file* f, int flags) {
  if (G(f)->wal) {
    if (const int rc = gate.on_sync(); rc != SQLITE_OK) return rc;
  }
  return R(f)->pMethods->xSync(R(f), flags);
}
int g_size(sqlite3_file* f, sqlite3_int64* s) { return R(f)->pMethods->xFileSize(R(f), s); }
int g_lock(sqlite3_file* f, int l) { return R(f)->pMethods->xLock(R(f), l); }
int g_unlock(sqlite3_file* f, int l) { return R(f)->pMethods->xUnlock(R(f), l); }
int g_reserved(sqlite3_file* f, int* out) { return R(f)->pMethods->xCheckReservedLock(R(f), out); }
int g_control(sqlite3_file* f, int op, void* arg) {
  return R(f)->pMethods->xFileControl(R(f), op, arg);
}
int g_sector(sqlite3_file* f) { return R(f)->pMethods->xSectorSize(R(f)); }
int g_device(sqlite3_file* f) { return R(f)->pMethods->xDeviceCharacteristics(R(f)); }
int g_shm_map(sqlite3_file* f, int i, int sz, int ext, void volatile** p) {
  return R(f)->pMethods->xShmMap(R(f), i, sz, ext, p);
}
int g_shm_lock(sqlite3_file* f, int o, int n, int flags) {
  return R(f)->pMethods->xShmLock(R(f), o, n, flags);
}
void g_shm_barrier(sqlite3_file* f) { R(f)->pMethods->xShmBarrier(R(f)); }
int g_shm_unmap(sqlite3_file* f, int del) { return R(f)->pMethods->xShmUnmap(R(f), del); }
int g_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
  return R(f)->pMethods->xFetch(R(f), o, n, p);
}
int g_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) {
  return R(f)->pMethods->xUnfetch(R(f), o, p);
}

const sqlite3_io_methods gated_methods = {
    3,          g_close,       g_read,      g_write,   g_truncate, g_sync,   g_size,
    g_lock,     g_unlock,      g_reserved,  g_control, g_sector,   g_device, g_shm_map,
    g_shm_lock, g_shm_barrier, g_shm_unmap, g_fetch,   g_unfetch,
};

int g_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* g = G(f);
  g->base.pMethods = nullptr;
  g->real = reinterpret_cast<sqlite3_file*>(g + 1);
  g->wal = (flags & SQLITE_OPEN_WAL) != 0;
  const int rc = real_vfs->xOpen(real_vfs, name, g->real, flags, out_flags);
  if (rc == SQLITE_OK && g->real->pMethods) g->base.pMethods = &gated_methods;
  return rc;
}

void install_gate() {
  if (real_vfs) return;
  real_vfs = sqlite3_vfs_find(nullptr);
  ASSERT_NE(real_vfs, nullptr);
  ASSERT_GE(real_vfs->iVersion, 1);
  std::memcpy(&gated_vfs, real_vfs, sizeof gated_vfs);
  gated_vfs.zName = "velmor-gated";
  gated_vfs.szOsFile = static_cast<int>(sizeof(gated_file)) + real_vfs->szOsFile;
  gated_vfs.xOpen = g_open;
  ASSERT_EQ(sqlite3_vfs_register(&gated_vfs, 1), SQLITE_OK);
}

// ---- A store that fails one statement of each of its transactions.
class failing_database final : public store::database {
 public:
  failing_database(store::database& inner, int fail_at) : inner_(inner), fail_at_(fail_at) {}
  [[nodiscard]] store::dialect kind() const override { return inner_.kind(); }
  std::expected<void, std::string> transact(const store::transaction_body& body,
                                            bool write) override {
    return inner_.transact(
        [&](store::connection& c) {
          failing_connection wrapped(c, fail_at_);
          return body(wrapped);
        },
        write);
  }

 private:
  class failing_connection final : public store::connection {
   public:
    failing_connection(store::connection& inner, int fail_at) : inner_(inner), fail_at_(fail_at) {}
    using store::connection::exec;
    std::expected<store::result, std::string> exec(std::string_view sql,
                                                   std::span<const store::value> params) override {
      if (step_++ == fail_at_) return std::unexpected("injected failure");
      return inner_.exec(sql, params);
    }

   private:
    store::connection& inner_;
    int fail_at_, step_ = 0;
  };
  store::database& inner_;
  int fail_at_;
};

struct hall {
  std::filesystem::path dir;
  std::unique_ptr<store::database> db;
  store::sqlite_database* sqlite = nullptr;
  const principal who{"u-1", "b-1"};

  hall() {
    install_gate();
    EXPECT_TRUE(util::crypto_init());
    dir = std::filesystem::temp_directory_path() / ("velmor-group-commit-" + util::uuid_v4());
    auto opened = store::open_database("sqlite:" + (dir / "cloud.db").string());
    EXPECT_TRUE(opened.has_value()) << opened.error();
    db = std::move(*opened);
    sqlite = dynamic_cast<store::sqlite_database*>(db.get());
    auto made = db->transact(
        [](store::connection& c) -> std::expected<void, std::string> {
          auto r = c.exec(
              "INSERT INTO businesses (id, name, currency, type, version, created_at) VALUES "
              "('b-1', 'Hall', 'EUR', 'billiard', 0, 0)");
          if (!r) return std::unexpected(r.error());
          return {};
        },
        true);
    EXPECT_TRUE(made.has_value());
  }
  ~hall() {
    gate.open();
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

json::value two_tables(const std::string& device) {
  json::array ops;
  for (int i = 1; i <= 2; ++i) {
    const auto id = device + "-t" + std::to_string(i);
    ops.push_back(json::object{{"entity", "billiard_tables"},
                               {"entityId", id},
                               {"operation", "upsert"},
                               {"payload", json::object{{"id", id}, {"name", "Table"}}},
                               {"opId", id + "-op"}});
  }
  return json::object{{"deviceId", device}, {"operations", std::move(ops)}};
}

// Waits for a condition that another thread brings about, at most ten seconds.
bool eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

std::multiset<std::string> pulled_ids(sync::service& svc, const principal& who,
                                      std::vector<std::int64_t>* versions = nullptr) {
  std::multiset<std::string> ids;
  const auto reply = svc.pull(who, "", "0");
  for (const auto& op : reply.body.at("operations").as_array()) {
    ids.insert(std::string(op.at("entityId").as_string()));
    if (versions) versions->push_back(std::stoll(std::string(op.at("version").as_string())));
  }
  return ids;
}

// A thread that, should the test stop early, is let through the gate and joined.
struct worker {
  std::thread thread;
  ~worker() {
    if (!thread.joinable()) return;
    gate.open();
    thread.join();
  }
};

struct pending_push : worker {
  std::optional<api_reply> reply;
};

TEST(group_commit, a_failing_push_leaves_its_group_and_nobody_is_answered_before_the_sync) {
  hall h;
  ASSERT_NE(h.sqlite, nullptr);
  sync::no_fanout quiet;
  sync::service svc(*h.db, quiet);
  // Fails the push's 8th statement: its first operation is written by then, its second claimed.
  failing_database failing(*h.db, 7);
  sync::service broken(failing, quiet);
  std::atomic<int> answered{0};

  gate.close();
  std::optional<api_reply> first;
  worker first_push{std::thread([&] { first = svc.push(h.who, "dev-0", two_tables("dev-0")); })};
  ASSERT_TRUE(gate.held_after(0));

  // Five pushes arrive while the first one's log is being synced; the third of them fails.
  const std::vector<std::string> devices = {"dev-1", "dev-2", "dev-bad", "dev-4", "dev-5"};
  std::vector<pending_push> group(devices.size());
  for (std::size_t i = 0; i < devices.size(); ++i) {
    group[i].thread = std::thread([&, i] {
      auto& service = devices[i] == "dev-bad" ? broken : svc;
      group[i].reply = service.push(h.who, devices[i], two_tables(devices[i]));
      ++answered;
    });
  }
  ASSERT_TRUE(eventually([&] { return h.sqlite->queued_writes() == devices.size(); }));
  EXPECT_EQ(answered.load(), 0);

  // The first commit goes through; the five run as one group and wait on its single sync.
  gate.let_one_through();
  first_push.thread.join();
  ASSERT_TRUE(first && first->status == 200);
  ASSERT_TRUE(gate.held_after(1));
  EXPECT_EQ(answered.load(), 0) << "a push was answered before its commit reached the disk";
  // A pull runs meanwhile and sees only what is on the disk.
  EXPECT_EQ(pulled_ids(svc, h.who), (std::multiset<std::string>{"dev-0-t1", "dev-0-t2"}));

  gate.open();
  for (auto& p : group) p.thread.join();
  EXPECT_EQ(gate.count(), 2) << "the group took more than one sync of the log";
  EXPECT_EQ(h.sqlite->largest_group(), devices.size());

  for (std::size_t i = 0; i < devices.size(); ++i) {
    ASSERT_TRUE(group[i].reply.has_value());
    if (devices[i] == "dev-bad") {
      EXPECT_EQ(group[i].reply->status, 500u);
      continue;
    }
    EXPECT_EQ(group[i].reply->status, 200u) << devices[i];
    for (const auto& r : group[i].reply->body.at("results").as_array())
      EXPECT_EQ(r.at("status"), "applied") << devices[i];
  }
  std::vector<std::int64_t> versions;
  const auto ids = pulled_ids(svc, h.who, &versions);
  EXPECT_EQ(ids, (std::multiset<std::string>{"dev-0-t1", "dev-0-t2", "dev-1-t1", "dev-1-t2",
                                             "dev-2-t1", "dev-2-t2", "dev-4-t1", "dev-4-t2",
                                             "dev-5-t1", "dev-5-t2"}));
  // The failed push took no version with it: the others' follow one another without a gap.
  EXPECT_EQ(versions, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

  // Nothing of the failed push was kept, not even its claims: sent again, it is applied.
  const auto again = svc.push(h.who, "dev-bad", two_tables("dev-bad"));
  ASSERT_EQ(again.status, 200u);
  for (const auto& r : again.body.at("results").as_array()) EXPECT_EQ(r.at("status"), "applied");
}

TEST(group_commit, a_group_whose_commit_fails_is_committed_one_write_at_a_time) {
  hall h;
  ASSERT_NE(h.sqlite, nullptr);
  sync::no_fanout quiet;
  sync::service svc(*h.db, quiet);

  gate.close();
  const int before = 0;
  worker first_push{std::thread([&] { (void)svc.push(h.who, "dev-0", two_tables("dev-0")); })};
  ASSERT_TRUE(gate.held_after(before));
  std::vector<pending_push> group(3);
  for (std::size_t i = 0; i < group.size(); ++i) {
    group[i].thread = std::thread([&, i] {
      group[i].reply = svc.push(h.who, "dev-" + std::to_string(i + 1),
                                two_tables("dev-" + std::to_string(i + 1)));
    });
  }
  ASSERT_TRUE(eventually([&] { return h.sqlite->queued_writes() == group.size(); }));
  gate.let_one_through();
  first_push.thread.join();
  ASSERT_TRUE(gate.held_after(before + 1));
  {
    // The group's sync fails: its COMMIT reports an I/O error.
    const std::lock_guard l(gate.m);
    gate.fail_next = 1;
  }
  gate.open();
  for (auto& p : group) p.thread.join();

  for (auto& p : group) {
    ASSERT_TRUE(p.reply.has_value());
    EXPECT_EQ(p.reply->status, 200u);
  }
  std::vector<std::int64_t> versions;
  const auto ids = pulled_ids(svc, h.who, &versions);
  EXPECT_EQ(ids, (std::multiset<std::string>{"dev-0-t1", "dev-0-t2", "dev-1-t1", "dev-1-t2",
                                             "dev-2-t1", "dev-2-t2", "dev-3-t1", "dev-3-t2"}));
  EXPECT_EQ(versions, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

}  // namespace
