#pragma once
// Reading named command arguments. A missing or mistyped argument is refused with a text that
// names the argument and the command, before any work starts.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace velmor::host {

std::expected<std::string, std::string> arg_string(const boost::json::object& args,
                                                   std::string_view name, std::string_view command);
std::expected<bool, std::string> arg_bool(const boost::json::object& args, std::string_view name,
                                          std::string_view command);
std::expected<boost::json::array, std::string> arg_array(const boost::json::object& args,
                                                         std::string_view name,
                                                         std::string_view command);
// Absent or null reads as nullopt; any other non-string is refused.
std::expected<std::optional<std::string>, std::string> arg_optional_string(
    const boost::json::object& args, std::string_view name, std::string_view command);

}  // namespace velmor::host
