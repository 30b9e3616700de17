#pragma once
// What a route answers, before it becomes an HTTP response: a status and a JSON body.
#include <boost/json/value.hpp>

#include <string_view>

namespace velmor::cloud {

struct api_reply {
  unsigned status = 200;
  boost::json::value body;
};

// {statusCode, message, code?}: message is a text, or a list of texts for validation failures.
api_reply error_reply(unsigned status, boost::json::value message, std::string_view code = {});
api_reply internal_error();

// The caller of a route that needs a bearer token.
struct principal {
  std::string user_id;
  std::string business_id;
};

}  // namespace velmor::cloud
