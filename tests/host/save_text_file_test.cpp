// The save command writes exactly the chosen file with exactly the page's text; the chooser is
// scripted here (the real GTK dialog is driven by the desktop end-to-end test).
#include <fstream>
#include <iterator>

#include <boost/json/serialize.hpp>

#include "host/save_text_file.h"
#include "host_fixture.h"

namespace velmor::testing {
namespace {

namespace json = boost::json;

// Binary mode and the buffer iterators hand over each byte as it is, blanks and line ends
// included. A file that cannot be opened reads as an empty string.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class save_text_file_test : public host_test {
 protected:
  save_text_file_test() {
    // The scripted chooser notes what it was asked and returns whatever the test last put in
    // answer, so a test sets answer before its call.
    host::add_save_text_command(
        router,
        [this](std::string_view title, std::string_view suggested)
            -> std::expected<std::optional<std::filesystem::path>, std::string> {
          asked_title = title;
          asked_name = suggested;
          return answer;
        });
  }

  // Three outcomes in one value: an error text when the chooser fails, an empty optional when the
  // user cancels, a path when a file is chosen. Left unset it means cancelled.
  std::expected<std::optional<std::filesystem::path>, std::string> answer;
  std::string asked_title;
  std::string asked_name;
};

TEST_F(save_text_file_test, WritesExactlyTheChosenFileAndNothingElse) {
  const auto dir = tmp.path() / "out";
  std::filesystem::create_directories(dir);
  const auto target = dir / "chosen name.csv";
  // A longer file already there is replaced, not partly overwritten.
  std::ofstream(target) << std::string(500, 'x');
  answer = std::optional(target);
  // The text mixes a byte order mark, a bare LF, a CR LF inside quotes and a two-byte letter, none
  // of which may be converted. The literal is split after \xBF because the D of Date is a hex
  // digit and would be read as part of the escape.
  const std::string text =
      "\xEF\xBB\xBF"
      "Date,Note\n1,\"a\r\nb\"\n2,\xD0\xB4";
  const auto r = call(host::save_text_file_cmd,
                      json::object{{"text", text},
                                   {"suggestedName", "billiard-history-2026-01-05.csv"},
                                   {"title", "Export CSV"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::serialize(*r),
            json::serialize(json::object{{"status", "saved"}, {"path", target.string()}}));
  EXPECT_EQ(asked_title, "Export CSV");
  EXPECT_EQ(asked_name, "billiard-history-2026-01-05.csv");
  EXPECT_EQ(read_all(target), text);
  // Counting the entries shows that no helper file stays behind next to the target.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1U);
}

TEST_F(save_text_file_test, CancelWritesNothingAndSaysSo) {
  answer = std::optional<std::filesystem::path>();
  const auto r =
      call(host::save_text_file_cmd, json::object{{"text", "a"}, {"suggestedName", "x.csv"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::serialize(*r), R"({"status":"cancelled"})");
  // No title was sent, so the chooser is given the default one.
  EXPECT_EQ(asked_title, "Save");
}

TEST_F(save_text_file_test, RefusalsAndFailuresAreTexts) {
  // A path that could be written: a bad call that got as far as saving would leave this file,
  // which is looked for after the loop.
  answer = std::optional(tmp.path() / "never.csv");
  struct bad_args {
    json::object args;
    const char* expected;
  } cases[] = {
      {{{"suggestedName", "x.csv"}}, "missing required key text"},
      {{{"text", "a"}}, "missing required key suggestedName"},
      {{{"text", 1}, {"suggestedName", "x.csv"}}, "invalid type"},
      {{{"text", "a"}, {"suggestedName", "../x.csv"}}, "a file name without folders"},
      {{{"text", "a"}, {"suggestedName", ""}}, "a file name without folders"},
      {{{"text", "a"}, {"suggestedName", "x.csv"}, {"title", 5}}, "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.args));
    // Cleared so that a name noted in an earlier round cannot be taken for this one's.
    asked_name.clear();
    const auto r = call(host::save_text_file_cmd, c.args);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.expected), std::string::npos) << r.error();
    EXPECT_EQ(asked_name, "") << "refused before the chooser opens";
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "never.csv"));

  // The chooser itself failing, and a file that cannot be written, answer their texts.
  answer = std::unexpected(std::string("The window is closed"));
  auto r = call(host::save_text_file_cmd, json::object{{"text", "a"}, {"suggestedName", "x.csv"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The window is closed");

  // The chosen folder is not created on the way. The failure names the full path and ends with the
  // system's own reason.
  answer = std::optional(tmp.path() / "missing-folder" / "x.csv");
  r = call(host::save_text_file_cmd, json::object{{"text", "a"}, {"suggestedName", "x.csv"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not write " + (tmp.path() / "missing-folder" / "x.csv").string() +
                           ": No such file or directory");
}

}  // namespace
}  // namespace velmor::testing
