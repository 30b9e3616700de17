/*
 * Reads typed arguments out of a command's JSON object and turns a missing key or a wrong type
 * into a refusal naming both the argument and the command. The readers of required arguments share
 * find() for presence and then test the type themselves. Nothing is converted, so the string
 * "true" is not accepted as a boolean. Results are copies and do not depend on the object's
 * lifetime.
 */
#include "host/command_args.h"

#include <boost/json/serialize.hpp>

namespace velmor::host {

namespace json = boost::json;

namespace {

std::string invalid(std::string_view name, std::string_view command, std::string_view why) {
  return "invalid args `" + std::string(name) + "` for command `" + std::string(command) +
         "`: " + std::string(why);
}

// How the refusal describes the value it got, e.g. `invalid type: string "true"`.
std::string describe(const json::value& v) {
  // Scalars are shown with their value, strings quoted and escaped by the serializer; arrays and
  // objects give only their kind, which keeps their contents out of the message.
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return std::string("boolean `") + (v.get_bool() ? "true" : "false") + "`";
    case json::kind::int64:
    case json::kind::uint64:
      return "integer `" + json::serialize(v) + "`";
    case json::kind::double_:
      return "floating point `" + json::serialize(v) + "`";
    case json::kind::string:
      return "string " + json::serialize(v);
    case json::kind::array:
      return "sequence";
    case json::kind::object:
      return "map";
  }
  // The cases name every kind; this return covers the path after the switch.
  return "value";
}

// On success the pointer is not null and points into `args`, so it must not outlive it. A key
// holding JSON null counts as present and is refused later by the type test.
std::expected<const json::value*, std::string> find(const json::object& args, std::string_view name,
                                                    std::string_view command) {
  const json::value* v = args.if_contains(name);
  if (v == nullptr) {
    return std::unexpected(
        invalid(name, command,
                "command " + std::string(command) + " missing required key " + std::string(name)));
  }
  return v;
}

// A string "yes" where a boolean is due ends in `invalid type: string "yes", expected a boolean`.
std::string wrong_type(const json::value& v, std::string_view name, std::string_view command,
                       std::string_view expected) {
  return invalid(name, command,
                 "invalid type: " + describe(v) + ", expected " + std::string(expected));
}

}  // namespace

std::expected<std::string, std::string> arg_string(const json::object& args, std::string_view name,
                                                   std::string_view command) {
  auto v = find(args, name, command);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(wrong_type(**v, name, command, "a string"));
  return std::string((*v)->get_string());
}

std::expected<bool, std::string> arg_bool(const json::object& args, std::string_view name,
                                          std::string_view command) {
  auto v = find(args, name, command);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_bool()) return std::unexpected(wrong_type(**v, name, command, "a boolean"));
  return (*v)->get_bool();
}

std::expected<json::array, std::string> arg_array(const json::object& args, std::string_view name,
                                                  std::string_view command) {
  auto v = find(args, name, command);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_array()) return std::unexpected(wrong_type(**v, name, command, "a sequence"));
  return (*v)->get_array();
}

std::expected<std::optional<std::string>, std::string> arg_optional_string(
    const json::object& args, std::string_view name, std::string_view command) {
  const json::value* v = args.if_contains(name);
  // An absent key and an explicit null both mean "not given". An empty string is still a value,
  // and any other type is an error.
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(wrong_type(*v, name, command, "a string"));
  return std::optional<std::string>(std::string(v->get_string()));
}

}  // namespace velmor::host
