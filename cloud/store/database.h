#pragma once
// The storage interface: a small SQL layer that both stores implement. Statements are constants
// of this program written with $1..$n placeholders; values from outside only ever travel as
// bound parameters.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmor::cloud::store {

enum class dialect { sqlite, postgres };

using value = std::variant<std::nullptr_t, std::int64_t, std::string>;

struct result {
  // Every cell as text (NULL as nullopt): both engines can give that cheaply.
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::int64_t changed = 0;

  [[nodiscard]] bool empty() const { return rows.empty(); }
  [[nodiscard]] const std::string& text(std::size_t row, std::size_t col) const;
  [[nodiscard]] std::int64_t integer(std::size_t row, std::size_t col) const;
  [[nodiscard]] bool is_null(std::size_t row, std::size_t col) const {
    return !rows.at(row).at(col).has_value();
  }
};

class connection {
 public:
  virtual ~connection() = default;
  virtual std::expected<result, std::string> exec(std::string_view sql,
                                                  std::span<const value> params) = 0;
  std::expected<result, std::string> exec(std::string_view sql,
                                          std::initializer_list<value> params = {}) {
    return exec(sql, std::span<const value>(params.begin(), params.size()));
  }
  // A statement whose rows nobody reads. An engine across a network sends it on without
  // waiting; its failure is then reported by the next exec() or flush() of this transaction,
  // which the caller treats as its own (the transaction is lost either way).
  virtual std::expected<void, std::string> defer(std::string_view sql,
                                                 std::span<const value> params) {
    auto r = exec(sql, params);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  std::expected<void, std::string> defer(std::string_view sql,
                                         std::initializer_list<value> params = {}) {
    return defer(sql, std::span<const value>(params.begin(), params.size()));
  }
  // Waits for every deferred statement; the first failure among them.
  virtual std::expected<void, std::string> flush() { return {}; }

  struct statement {
    std::string_view sql;
    std::vector<value> params;
  };
  // Several statements whose rows are all wanted, run in order: an engine across a network
  // sends them together and waits once. The rows come back in the same order.
  virtual std::expected<std::vector<result>, std::string> exec_all(
      std::span<const statement> list) {
    std::vector<result> out;
    out.reserve(list.size());
    for (const auto& s : list) {
      auto r = exec(s.sql, s.params);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

using transaction_body = std::function<std::expected<void, std::string>(connection&)>;

class database {
 public:
  virtual ~database() = default;
  [[nodiscard]] virtual dialect kind() const = 0;
  // Runs body in one transaction on one connection: committed (durably) when it returns a
  // value, rolled back when it returns an error. `write` tells SQLite to take the write lock
  // up front so that two writers never deadlock on the upgrade.
  virtual std::expected<void, std::string> transact(const transaction_body& body, bool write) = 0;
  // A write of one business (`lane`): the writes of one lane are committed in the order they
  // arrive, several of them sharing a commit when they queue up behind one another; writes of
  // different lanes never wait for each other where the engine has row locks. Committed
  // (durably) before it returns, like transact().
  //
  // `announce`, when given, runs after the write with what it left behind: work that only tells
  // others about the write (a realtime notification). Where notifications serialize commits
  // (PostgreSQL holds a lock over its log flush for every committing transaction that notifies),
  // it runs after the write's commit, still in the lane's order, in a transaction that does not
  // wait for the disk: a crash may lose it, never the write, and its failure (logged by it) does
  // not undo the write. Elsewhere it runs inside the write's own transaction and stands or falls
  // with it.
  virtual std::expected<void, std::string> transact_in(std::string_view lane,
                                                       const transaction_body& body,
                                                       const transaction_body* announce = nullptr) {
    (void)lane;
    if (!announce) return transact(body, true);
    return transact(
        [&](connection& c) -> std::expected<void, std::string> {
          if (auto done = body(c); !done) return done;
          return (*announce)(c);
        },
        true);
  }
  // " FOR UPDATE" where the engine has row locks, "" where the transaction already excludes
  // every other writer.
  [[nodiscard]] std::string_view for_update() const {
    return kind() == dialect::postgres ? " FOR UPDATE" : "";
  }
};

// "sqlite:PATH" or "postgresql://..." / "postgres://...". Creates and migrates the schema.
// `pool_size` is the number of PostgreSQL connections (0: the store's default); SQLite has one
// writer and opens readers as they are needed.
std::expected<std::unique_ptr<database>, std::string> open_database(const std::string& url,
                                                                    std::size_t pool_size = 0);

}  // namespace velmor::cloud::store
