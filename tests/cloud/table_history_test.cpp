// A table whose delete won a race against one of its sessions comes back: the realtime update
// and the pull carry the table first, from its last row, then the session; the tombstone kept
// that row while pulls showed it as {id} alone.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <optional>
#include <vector>

#include "cloud/store/database.h"
#include "cloud/sync/service.h"
#include "cloud/util/crypto.h"

namespace json = boost::json;
using namespace velmor::cloud;

namespace {

// Records the service's two calls separately: the events it hands over for staging together with a
// store connection, and the events it reports as committed. Comparing the two lists shows whether
// devices are told exactly what was staged.
class recording_fanout final : public sync::fanout {
 public:
  // The empty return value means success, so staging is never the reason a push fails in these
  // tests.
  std::expected<void, std::string> stage(store::connection&, const std::string&,
                                         const json::object& event) override {
    staged.push_back(event);
    return {};
  }
  void committed(const std::string&, const json::object& event) override {
    delivered.push_back(event);
  }
  std::vector<json::object> staged, delivered;
};

// Each test gets its own SQLite file in a uniquely named directory. Versions therefore start at 1,
// and the exact version numbers in the expectations depend on that.
class table_history : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(util::crypto_init());
    dir_ = std::filesystem::temp_directory_path() / ("velmor-table-history-" + util::uuid_v4());
    auto db = store::open_database("sqlite:" + (dir_ / "cloud.db").string());
    ASSERT_TRUE(db.has_value()) << db.error();
    db_ = std::move(*db);
    svc_.emplace(*db_, events_);
    // The business row has the id that who_ carries, b-1, and the pushed rows come back with it as
    // their business_id.
    ASSERT_TRUE(db_->transact(
        [](store::connection& c) -> std::expected<void, std::string> {
          auto r = c.exec(
              "INSERT INTO businesses (id, name, currency, type, version, created_at) VALUES "
              "('b-1', 'Hall', 'EUR', 'billiard', 0, 0)");
          if (!r) return std::unexpected(r.error());
          return {};
        },
        true));
  }
  void TearDown() override {
    // The service was built on *db_, so it goes first; the database is then closed before its
    // directory is removed.
    svc_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Wraps the operations array in a request body and pushes it as who_. Status 200 covers the
  // request as a whole: a refused operation still answers 200 and shows its failure in "results".
  json::object push(std::string_view device, std::string_view operations) {
    auto reply =
        svc_->push(who_, device, json::parse(R"({"operations":)" + std::string(operations) + "}"));
    EXPECT_EQ(reply.status, 200u) << json::serialize(reply.body);
    return reply.body.as_object();
  }

  std::filesystem::path dir_;
  std::unique_ptr<store::database> db_;
  recording_fanout events_;
  // Optional because the service can be built only once SetUp has opened the database.
  std::optional<sync::service> svc_;
  principal who_{"u-1", "b-1"};
};

// Versions run 1 and 2 for the upserts, 3 for the delete, 4 for the restored table and 5 for the
// session that needs it.
TEST_F(table_history, a_session_after_a_racing_delete_brings_its_table_back_first) {
  push("dev-a", R"([
    {"entity":"billiard_tables","entityId":"t1","operation":"upsert","payload":{"id":"t1","name":"Pool 1","hourlyRate":1500},"opId":"o1"},
    {"entity":"billiard_tables","entityId":"t1","operation":"upsert","payload":{"id":"t1","name":"Pool One"},"opId":"o2"}])");
  push(
      "dev-b",
      R"([{"entity":"billiard_tables","entityId":"t1","operation":"delete","payload":{"id":"t1"},"opId":"o3"}])");
  // The tombstone travels as {id}, though it keeps the row.
  const auto tombstone = svc_->pull(who_, "", "2").body.at("operations").as_array();
  // Pulling from version 2 leaves out both upserts, so the delete at version 3 is the single
  // operation returned.
  ASSERT_EQ(tombstone.size(), 1u);
  EXPECT_EQ(tombstone[0].at("payload"), json::parse(R"({"id":"t1"})"));

  // Drops the events of the setup pushes, so the counts below belong to the session push alone.
  events_.staged.clear();
  events_.delivered.clear();
  const auto reply = push("dev-a", R"([
    {"entity":"billiard_sessions","entityId":"s1","operation":"upsert","payload":{"id":"s1","tableId":"t1"},"clientTs":"2026-12-15T10:00:00Z","opId":"o4"}])");
  EXPECT_EQ(reply.at("results").as_array()[0].at("status"), "applied");

  ASSERT_EQ(events_.delivered.size(), 1u);
  ASSERT_EQ(events_.staged.size(), 1u);
  EXPECT_EQ(events_.staged[0], events_.delivered[0]);
  const auto& update = events_.delivered[0];
  EXPECT_EQ(update.at("senderDeviceId"), "dev-a");
  EXPECT_EQ(update.at("currentVersion"), "5");
  // The restored row merges both upserts: the name comes from o2, and the rate of 1500 survives
  // from o1 because o2 did not mention it. The restore borrows the session's clientTs and builds
  // its opId from the session's, o4 giving restore-o4.
  const auto expected = json::parse(R"([
    {"entity":"billiard_tables","entityId":"t1","operation":"upsert",
     "payload":{"id":"t1","name":"Pool One","hourly_rate":1500,"business_id":"b-1"},
     "clientTs":"2026-12-15T10:00:00Z","opId":"restore-o4","version":"4"},
    {"entity":"billiard_sessions","entityId":"s1","operation":"upsert",
     "payload":{"id":"s1","table_id":"t1","business_id":"b-1"},
     "clientTs":"2026-12-15T10:00:00Z","opId":"o4","version":"5"}])");
  EXPECT_EQ(update.at("operations"), expected);
  // A pull from before the delete gives the same two, in the same order.
  EXPECT_EQ(svc_->pull(who_, "", "3").body.at("operations"), expected);
}

// Here the reservation r1 already points at t1 when the delete arrives, so the delete is refused
// instead of leaving a tombstone.
TEST_F(table_history, a_refused_delete_sends_no_update) {
  push("dev-a", R"([
    {"entity":"billiard_tables","entityId":"t1","operation":"upsert","payload":{"id":"t1","name":"Pool 1"},"opId":"o1"},
    {"entity":"billiard_reservations","entityId":"r1","operation":"upsert","payload":{"id":"r1","table_id":"t1"},"opId":"o2"}])");
  events_.delivered.clear();
  const auto reply = push(
      "dev-b",
      R"([{"entity":"billiard_tables","entityId":"t1","operation":"delete","payload":{"id":"t1"},"opId":"o3"}])");
  const auto& result = reply.at("results").as_array()[0].as_object();
  EXPECT_EQ(result.at("status"), "failed");
  EXPECT_EQ(result.at("error"), "the table still has sessions or reservations");
  EXPECT_TRUE(events_.delivered.empty());
  // The two upserts took versions 1 and 2; the refused delete used up none.
  EXPECT_EQ(svc_->pull(who_, "", "0").body.at("currentVersion"), "2");
}

}  // namespace
