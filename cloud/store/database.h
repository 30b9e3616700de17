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
  // " FOR UPDATE" where the engine has row locks, "" where the transaction already excludes
  // every other writer.
  [[nodiscard]] std::string_view for_update() const {
    return kind() == dialect::postgres ? " FOR UPDATE" : "";
  }
};

// "sqlite:PATH" or "postgresql://..." / "postgres://...". Creates and migrates the schema.
std::expected<std::unique_ptr<database>, std::string> open_database(const std::string& url);

}  // namespace velmor::cloud::store
