// A push is all or nothing: whichever database step fails, the reply is an error, no row,
// version or seen operation is left behind, and no realtime update goes out. The test fails
// step 0, 1, 2 ... of the same push until it succeeds.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <string_view>
#include <vector>

#include "cloud/store/database.h"
#include "cloud/sync/service.h"
#include "cloud/util/crypto.h"

namespace json = boost::json;
using namespace velmor::cloud;

namespace {

// Repeats one push against a database that breaks at a chosen statement, moving the break one
// statement later each time until the push gets through. The wrapper runs every transaction on the
// real database but hands the body a connection that counts statements and refuses one of them. A
// second service works on the unwrapped database, so its reads take no step, and it compares what
// is stored after each failure with a snapshot taken before the first push.
class failing_database final : public store::database {
 public:
  failing_database(store::database& inner, int fail_at) : inner_(inner), fail_at_(fail_at) {}
  [[nodiscard]] store::dialect kind() const override { return inner_.kind(); }
  std::expected<void, std::string> transact(const store::transaction_body& body,
                                            bool write) override {
    return inner_.transact(
        [&](store::connection& c) {
          // The wrapped connection lives on the stack for one run of the body, so the body must
          // not keep the reference.
          failing_connection wrapped(c, *this);
          return body(wrapped);
        },
        write);
  }
  int steps = 0;

 private:
  class failing_connection final : public store::connection {
   public:
    failing_connection(store::connection& inner, failing_database& owner)
        : inner_(inner), owner_(owner) {}
    using store::connection::exec;
    std::expected<store::result, std::string> exec(std::string_view sql,
                                                   std::span<const store::value> params) override {
      // The old count is compared: with fail_at_ 0 the first statement fails, with 2 the third.
      // Just that one fails and later ones reach the real database, so code that carried on after
      // the error would leave traces.
      if (owner_.steps++ == owner_.fail_at_) return std::unexpected("injected failure");
      return inner_.exec(sql, params);
    }

   private:
    store::connection& inner_;
    failing_database& owner_;
  };
  store::database& inner_;
  int fail_at_;
};

class recording_fanout final : public sync::fanout {
 public:
  std::expected<void, std::string> stage(store::connection&, const std::string&,
                                         const json::object&) override {
    return {};
  }
  void committed(const std::string&, const json::object&) override { ++delivered; }
  int delivered = 0;
};

std::string_view status_of(const json::value& result) { return result.at("status").as_string(); }

TEST(push_failures, leave_nothing_behind_at_any_step) {
  ASSERT_TRUE(util::crypto_init());
  const auto dir =
      std::filesystem::temp_directory_path() / ("velmor-push-failures-" + util::uuid_v4());
  auto db = store::open_database("sqlite:" + (dir / "cloud.db").string());
  ASSERT_TRUE(db.has_value()) << db.error();
  const principal who{"u-1", "b-1"};
  ASSERT_TRUE((*db)->transact(
      [](store::connection& c) -> std::expected<void, std::string> {
        auto r = c.exec(
            "INSERT INTO businesses (id, name, currency, type, version, created_at) VALUES ('b-1', "
            "'Hall', 'EUR', 'billiard', 0, 0)");
        if (!r) return std::unexpected(r.error());
        return {};
      },
      true));

  const auto batch = json::parse(R"({"deviceId":"dev","operations":[
    {"entity":"billiard_tables","entityId":"t1","operation":"upsert","payload":{"id":"t1","name":"One"},"opId":"o1"},
    {"entity":"billiard_tables","entityId":"t2","operation":"upsert","payload":{"id":"t2","name":"Two"},"opId":"o2"},
    {"entity":"billiard_sessions","entityId":"s1","operation":"upsert","payload":{"id":"s1","tableId":"t1"},"opId":"o3"},
    {"entity":"billiard_tables","entityId":"t2","operation":"delete","payload":{"id":"t2"},"opId":"o4"},
    {"entity":"billiard_reservations","entityId":"r1","operation":"upsert","payload":{"id":"r1","tableId":"t2"},"opId":"o5"},
    {"entity":"billiard_tables","entityId":"t1","operation":"delete","payload":{"id":"t1"},"opId":"o6"}]})");
  // o5 brings t2 back before itself; o6 is refused, t1 still having s1.
  const std::vector<std::string_view> statuses = {"applied", "applied", "applied",
                                                  "applied", "applied", "failed"};
  sync::no_fanout quiet;
  sync::service reader(**db, quiet);
  // Taken after the business is seeded and before any push, so a leftover row or version would
  // change this text.
  const auto empty = json::serialize(reader.pull(who, "", "0").body);

  int failures = 0;
  for (int fail_at = 0;; ++fail_at) {
    ASSERT_LT(fail_at, 200) << "the push never succeeded";
    // A fresh wrapper starts counting at 0 again. If the push takes N statements, fail_at 0 to N-1
    // each hit one and fail_at N hits none.
    failing_database failing(**db, fail_at);
    recording_fanout events;
    sync::service svc(failing, events);
    const auto reply = svc.push(who, "dev", batch);
    if (reply.status == 200) {
      EXPECT_EQ(events.delivered, 1);
      const auto& results = reply.body.at("results").as_array();
      ASSERT_EQ(results.size(), statuses.size());
      for (std::size_t i = 0; i < statuses.size(); ++i)
        EXPECT_EQ(status_of(results[i]), statuses[i]) << i;
      // The business starts at version 0. Operations o1 to o4 take 1 to 4, o5 takes two, for t2
      // coming back and for r1, and the refused o6 takes none.
      EXPECT_EQ(reply.body.at("serverVersion"), "6");
      break;
    }
    ++failures;
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(json::serialize(reply.body),
              R"({"statusCode":500,"message":"Internal server error"})");
    EXPECT_EQ(events.delivered, 0);
    // The pull covers rows and the version. An operation id left behind would show later, when the
    // same batch succeeds and has to report "applied" and not "duplicate".
    EXPECT_EQ(json::serialize(reader.pull(who, "", "0").body), empty)
        << "after a failure at step " << fail_at;
  }
  // Guards against a loop that passes without testing much, for example when an injected error is
  // swallowed and an early attempt returns 200.
  EXPECT_GT(failures, 10);
  // Sent again after its reply was lost: nothing changes, and the refused delete is refused again.
  const auto again = reader.push(who, "dev", batch);
  const auto& results = again.body.at("results").as_array();
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_EQ(status_of(results[i]), statuses[i] == "applied" ? "duplicate" : statuses[i]) << i;
  }
  const auto pulled = reader.pull(who, "", "0");
  EXPECT_EQ(pulled.body.at("currentVersion"), "6");
  // One entry for each entity, t1, t2, s1 and r1, although t2 was changed three times.
  EXPECT_EQ(pulled.body.at("operations").as_array().size(), 4u);
  // The database is closed before its files are removed. The reader still refers to it and must
  // not be used from here on.
  db->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
