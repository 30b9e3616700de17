#pragma once
// One line per request or event on stderr, with a UTC time stamp. Callers never pass a
// password, token or code (the verification code line when no mail server is set is the one
// deliberate exception, made by the mailer).
#include <string_view>

namespace velmor::cloud::util {

void log_line(std::string_view text);

}  // namespace velmor::cloud::util
