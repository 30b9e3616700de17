#pragma once
// The two engines behind the storage interface, opened without migrating.
#include <expected>
#include <memory>
#include <string>

#include "cloud/store/database.h"

namespace velmor::cloud::store {

std::expected<std::unique_ptr<database>, std::string> open_sqlite(const std::string& path);
std::expected<std::unique_ptr<database>, std::string> open_postgres(const std::string& url,
                                                                    std::size_t pool_size);

}  // namespace velmor::cloud::store
