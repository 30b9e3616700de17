/*
 * Turns cells that arrive as text into strings or integers, and opens the engine a URL's prefix
 * selects, handing it out only once its schema has migrated.
 */
#include "cloud/store/database.h"

#include <stdexcept>

#include "cloud/store/engines.h"
#include "cloud/store/schema.h"

namespace velmor::cloud::store {

const std::string& result::text(std::size_t row, std::size_t col) const {
  // Returned by reference for NULL, so it must outlive the call.
  static const std::string empty;
  const auto& cell = rows.at(row).at(col);
  return cell ? *cell : empty;
}

std::int64_t result::integer(std::size_t row, std::size_t col) const {
  const auto& cell = rows.at(row).at(col);
  if (!cell || cell->empty()) return 0;
  try {
    // Stops at the first non-digit, so "12abc" gives 12; text without a leading number, or out of
    // range, throws and becomes 0.
    return std::stoll(*cell);
  } catch (const std::exception&) {
    return 0;
  }
}

std::expected<std::unique_ptr<database>, std::string> open_database(const std::string& url,
                                                                    std::size_t pool_size) {
  std::expected<std::unique_ptr<database>, std::string> db;
  if (url.starts_with("sqlite:")) {
    // Drops the seven characters of "sqlite:", so "sqlite:/a/b" opens "/a/b".
    db = open_sqlite(url.substr(7));
  } else if (url.starts_with("postgresql://") || url.starts_with("postgres://")) {
    db = open_postgres(url, pool_size);
  } else {
    return std::unexpected("--db must be sqlite:PATH or postgresql://...");
  }
  if (!db) return db;
  // On failure the opened database is destroyed on return.
  if (auto migrated = migrate(**db); !migrated) return std::unexpected(migrated.error());
  return db;
}

}  // namespace velmor::cloud::store
