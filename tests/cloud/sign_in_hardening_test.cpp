// Sign-in under abuse, without the network: an unknown address costs the same password check as
// a known one, and the per-address limiter lets a minute's worth through, then one more as each
// share of the minute comes back.
#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <atomic>
#include <filesystem>
#include <string>

#include "cloud/accounts/accounts.h"
#include "cloud/http/rate_limit.h"
#include "cloud/mail/mailer.h"
#include "cloud/store/database.h"
#include "cloud/util/crypto.h"

namespace json = boost::json;
using namespace velmor::cloud;

namespace {

// The real argon2id, with every check noted: which stored hash it was made against.
class counting_hasher final : public accounts::password_hasher {
 public:
  bool verify(const std::string& stored_hash, std::string_view password) const override {
    ++verifies;
    last_stored = stored_hash;
    return accounts::password_hasher::verify(stored_hash, password);
  }
  mutable std::atomic<int> verifies{0};
  mutable std::string last_stored;
};

TEST(sign_in, an_unknown_address_is_checked_against_a_real_hash_like_a_known_one) {
  ASSERT_TRUE(util::crypto_init());
  const auto dir = std::filesystem::temp_directory_path() / ("velmor-sign-in-" + util::uuid_v4());
  auto db = store::open_database("sqlite:" + (dir / "cloud.db").string());
  ASSERT_TRUE(db) << db.error();
  auto mailer = mail::make_log_mailer();
  counting_hasher hasher;
  accounts::service accounts(**db, *mailer, accounts::settings{}, &hasher);

  const auto registered = accounts.register_account(json::object{{"name", "Ann"},
                                                                 {"email", "ann@example.test"},
                                                                 {"password", "correct horse"},
                                                                 {"businessName", "Cue Club"},
                                                                 {"currency", "EUR"}});
  ASSERT_EQ(registered.status, 201u);

  struct attempt {
    const char* email;
    const char* password;
    unsigned status;
  };
  for (const attempt a :
       {attempt{"ann@example.test", "wrong horse", 401},
        attempt{"nobody@example.test", "wrong horse", 401}, attempt{"nobody@example.test", "", 401},
        attempt{"ann@example.test", "correct horse", 200}}) {
    const int before = hasher.verifies;
    hasher.last_stored.clear();
    const auto r = accounts.login(json::object{{"email", a.email}, {"password", a.password}});
    EXPECT_EQ(r.status, a.status) << a.email << " / " << a.password;
    EXPECT_EQ(hasher.verifies - before, 1) << a.email << " / " << a.password;
    // A full argon2id check, not a shortcut on a malformed string.
    EXPECT_TRUE(hasher.last_stored.starts_with("$argon2id$")) << a.email;
  }
  std::filesystem::remove_all(dir);
}

TEST(rate_limiter, lets_a_minute_through_then_one_per_share_of_the_minute) {
  using namespace std::chrono_literals;
  http::rate_limiter limit(3);
  const auto t0 = http::rate_limiter::clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.take("10.0.0.1", t0).allowed) << i;
  const auto refused = limit.take("10.0.0.1", t0);
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.retry_after, 20s);
  // Another address has its own minute.
  EXPECT_TRUE(limit.take("10.0.0.2", t0).allowed);
  // A third of the minute brings back one request, and a refused one spends nothing.
  EXPECT_FALSE(limit.take("10.0.0.1", t0 + 19s).allowed);
  EXPECT_TRUE(limit.take("10.0.0.1", t0 + 20s).allowed);
  EXPECT_FALSE(limit.take("10.0.0.1", t0 + 21s).allowed);
  // Full again after a quiet minute, never more than full.
  const auto later = t0 + 10min;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.take("10.0.0.1", later).allowed) << i;
  EXPECT_FALSE(limit.take("10.0.0.1", later).allowed);

  http::rate_limiter off(0);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(off.take("10.0.0.1", t0).allowed);
}

TEST(rate_limiter, forgets_full_buckets_when_many_addresses_pass) {
  using namespace std::chrono_literals;
  http::rate_limiter limit(5);
  const auto t0 = http::rate_limiter::clock::now();
  for (int i = 0; i < 20000; ++i)
    limit.take("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), t0);
  EXPECT_GE(limit.tracked(), 20000u);
  // A minute later every bucket is full again; the next request sweeps them.
  limit.take("192.0.2.1", t0 + 2min);
  EXPECT_LE(limit.tracked(), 1u);
}

}  // namespace
