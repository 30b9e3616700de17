// The link opener hands only web, mail and telephone addresses to the system's handler, found on
// PATH; a recorder stands in for it here.
#include <chrono>
#include <fstream>
#include <thread>

#include <boost/json/serialize.hpp>

#include "host_fixture.h"

namespace velmor::testing {
namespace {

namespace json = boost::json;

// Puts a recording script named xdg-open at the front of PATH, so the opener starts it instead of
// the system's handler and no address is really opened.
class link_opener_test : public host_test {
 protected:
  void SetUp() override {
    const auto bin = tmp.path() / "bin";
    std::filesystem::create_directories(bin);
    record = tmp.path() / "opened.txt";
    const auto script = bin / "xdg-open";
    // The script appends its argument count and first argument as one line, such as
    // "1|tel:+15550100". The temporary stream closes at the end of the statement, so the script is
    // complete before anything can run it.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << record.string()
                          << "'\n";
    // The script can only be started with the execute permission.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  }
  // PATH belongs to the whole process, so it is put back for the tests that follow.
  void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }

  // The recorder runs detached; wait for the lines it should have written.
  std::vector<std::string> recorded(std::size_t expected) {
    std::vector<std::string> lines;
    // Polls for at most 200 * 25 ms = 5 seconds and rereads the file from the start each time. On
    // a timeout it returns what is there, so the caller's comparison shows what is missing.
    for (int i = 0; i < 200; ++i) {
      lines.clear();
      std::ifstream in(record);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return lines;
  }

  std::filesystem::path record;
  std::string old_path;
};

TEST_F(link_opener_test, OnlyWebMailAndTelephoneAddressesAreHandedOut) {
  // Near misses matter as much as other schemes: a bare "https", a leading space and "httpx" must
  // all be refused.
  const char* refused[] = {"file:///etc/passwd",
                           "javascript:alert(1)",
                           "velmor://app/",
                           "ftp://example.com/",
                           "data:text/html,x",
                           "example.com",
                           "",
                           "https",
                           " https://example.com/",
                           "httpx://example.com/"};
  for (const char* url : refused) {
    SCOPED_TRACE(url);
    const auto r = call("plugin:opener|open_url", json::object{{"url", url}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("Not allowed to open url"), std::string::npos) << r.error();
  }
  // Arguments with shell meaning reach the handler as one argument, untouched.
  const char* opened[] = {"https://example.com/a?b=1&c=$(id)", "HTTP://EXAMPLE.COM/",
                          "mailto:desk@example.com", "tel:+15550100",
                          "http://127.0.0.1:8080/x y;z"};
  for (const char* url : opened) {
    const auto r = call("plugin:opener|open_url", json::object{{"url", url}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
  }
  auto lines = recorded(std::size(opened));
  // The detached recorders may finish in any order, so both lists are sorted before they are
  // compared.
  std::ranges::sort(lines);
  std::vector<std::string> expected;
  // The leading 1 is the argument count. It proves that the address containing a space and a
  // semicolon was not split.
  for (const char* url : opened) expected.push_back(std::string("1|") + url);
  std::ranges::sort(expected);
  EXPECT_EQ(lines, expected);

  // A url that is not a string and a missing url must both fail; their wording is left open.
  EXPECT_FALSE(call("plugin:opener|open_url", json::object{{"url", 5}}));
  EXPECT_FALSE(call("plugin:opener|open_url", json::object{}));
}

TEST_F(link_opener_test, MissingHandlerIsAFailureText) {
  ::setenv("PATH", (tmp.path() / "empty").c_str(), 1);
  // PATH now names a directory that was never created, so no handler can be found. The failure
  // text must still name the address.
  const auto r = call("plugin:opener|open_url", json::object{{"url", "https://example.com/"}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("https://example.com/"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace velmor::testing
