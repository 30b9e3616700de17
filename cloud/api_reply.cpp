#include "cloud/api_reply.h"

#include <boost/json/object.hpp>

namespace velmor::cloud {

api_reply error_reply(unsigned status, boost::json::value message, std::string_view code) {
  boost::json::object body;
  body["statusCode"] = status;
  body["message"] = std::move(message);
  if (!code.empty()) body["code"] = code;
  return {status, std::move(body)};
}

// The cause goes to the log; the reply never carries it.
api_reply internal_error() { return error_reply(500, "Internal server error"); }

}  // namespace velmor::cloud
