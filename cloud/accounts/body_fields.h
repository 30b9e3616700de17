#pragma once
// Pieces the account and staff routes share: reading a text field of a request body, and the
// replies for a body that breaks its rules and for a failure of ours.
#include <boost/json/object.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "cloud/api_reply.h"

namespace velmor::cloud::accounts {

// The field as text; empty when it is missing or not a string.
std::string text_of(const boost::json::object& body, std::string_view key);

// 400 VALIDATION_FAILED listing every broken rule.
api_reply invalid(const std::vector<std::string>& problems);

// Logs "`what` failed: `why`" and answers 500 without telling the caller the cause.
api_reply trouble(const std::string& what, const std::string& why);

}  // namespace velmor::cloud::accounts
