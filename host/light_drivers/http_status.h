#pragma once
#include <string>
#include <string_view>

namespace velmor::light::http {

// The registered reason phrase of a status code, or the empty text for an unregistered code.
std::string_view reason_phrase(unsigned status);

// "404 Not Found"; an unregistered code reads "599 <unknown status code>".
std::string status_text(unsigned status);

}  // namespace velmor::light::http
