// The pure rules of velmor-cloud that need no server: pushed-operation checks, payload
// normalisation and merge, version text, registration rules, web paths and the command line.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>

#include "cloud/accounts/accounts.h"
#include "cloud/config.h"
#include "cloud/http/static_files.h"
#include "cloud/sync/operation.h"
#include "cloud/util/text.h"

namespace json = boost::json;
using namespace velmor::cloud;

namespace {

// The business the checks and the merge act for. Payloads naming "b-1" are its own; "b-2" and
// "b-9" stand for others.
constexpr const char* business = "b-1";

struct op_case {
  // Becomes part of the test's name, so it has to be unique in the table and made of letters,
  // digits and underscores.
  const char* name;
  const char* op;
  const char* error;  // empty: accepted
};

class check_operation_cases : public ::testing::TestWithParam<op_case> {};

TEST_P(check_operation_cases, judges_without_the_store) {
  const auto& c = GetParam();
  const auto j = sync::check_operation(json::parse(c.op), business);
  // Compared as text, because comparing the pointers would not tell whether the string is empty.
  if (std::string_view(c.error).empty()) {
    ASSERT_TRUE(j.op.has_value()) << j.error;
  } else {
    EXPECT_FALSE(j.op.has_value());
    // The whole message is compared, so rewording an error in the check means changing the table
    // too.
    EXPECT_EQ(j.error, c.error);
  }
}

// The first four operations are accepted and the others have one defect each, so the message shows
// which rule refused them. A payload may leave out its id, but one that is present must be the
// same string: the number 1 does not match "1". The business may be spelled businessId or
// business_id, and null counts as not given. A numeric opId is reported like a missing one, and a
// null payload is refused even for a delete.
INSTANTIATE_TEST_SUITE_P(
    all, check_operation_cases,
    ::testing::Values(
        op_case{
            "upsert",
            R"({"entity":"billiard_tables","entityId":"t","operation":"upsert","payload":{"id":"t"},"opId":"o"})",
            ""},
        op_case{
            "no_id_in_payload",
            R"({"entity":"billiard_tariffs","entityId":"t","operation":"upsert","payload":{},"opId":"o"})",
            ""},
        op_case{
            "own_business_camel",
            R"({"entity":"billiard_tables","entityId":"t","operation":"delete","payload":{"id":"t","businessId":"b-1"},"opId":"o"})",
            ""},
        op_case{
            "null_business",
            R"({"entity":"billiard_tables","entityId":"t","operation":"upsert","payload":{"business_id":null},"opId":"o"})",
            ""},
        op_case{"not_object", R"([1])", "operation must be an object"},
        op_case{"no_op_id",
                R"({"entity":"billiard_tables","entityId":"t","operation":"upsert","payload":{}})",
                "opId is missing"},
        op_case{
            "numeric_op_id",
            R"({"entity":"billiard_tables","entityId":"t","operation":"upsert","payload":{},"opId":7})",
            "opId is missing"},
        op_case{"entity",
                R"({"entity":"users","entityId":"t","operation":"upsert","payload":{},"opId":"o"})",
                "unknown entity"},
        op_case{
            "operation",
            R"({"entity":"billiard_tables","entityId":"t","operation":"insert","payload":{},"opId":"o"})",
            "operation must be \"upsert\" or \"delete\""},
        op_case{
            "entity_id",
            R"({"entity":"billiard_tables","entityId":"","operation":"upsert","payload":{},"opId":"o"})",
            "entityId is missing"},
        op_case{
            "payload_null",
            R"({"entity":"billiard_tables","entityId":"t","operation":"delete","payload":null,"opId":"o"})",
            "payload must be an object"},
        op_case{
            "id_differs",
            R"({"entity":"billiard_tables","entityId":"t","operation":"upsert","payload":{"id":"u"},"opId":"o"})",
            "payload id does not match entityId"},
        op_case{
            "id_number",
            R"({"entity":"billiard_tables","entityId":"1","operation":"upsert","payload":{"id":1},"opId":"o"})",
            "payload id does not match entityId"},
        op_case{
            "other_business",
            R"({"entity":"billiard_tables","entityId":"t","operation":"upsert","payload":{"businessId":"b-2"},"opId":"o"})",
            "payload belongs to another business"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(payload, normalises_keys_and_merges_present_ones) {
  // Each capital becomes an underscore and its lower-case letter, even at the start or in a row,
  // so HTTPUrl turns into _h_t_t_p_url. Keys already in lower case stay as they are, including the
  // leading underscore of _local.
  const auto incoming = sync::normalise_keys(
      json::parse(R"({"tableId":"x","is_active":1,"_local":2,"HTTPUrl":"u"})").as_object());
  EXPECT_EQ(json::value(incoming),
            json::parse(R"({"table_id":"x","is_active":1,"_local":2,"_h_t_t_p_url":"u"})"));
  const auto stored =
      json::parse(R"({"id":"s","table_id":"old","note":"keep","business_id":"b-9"})").as_object();
  // Keys in the incoming payload replace stored ones, and a stored key it lacks, such as note,
  // survives. The business comes from the argument, so the stored "b-9" gives way to "b-1".
  const auto merged = sync::merge_payload(stored, incoming, "s", business);
  EXPECT_EQ(merged.at("table_id"), "x");
  EXPECT_EQ(merged.at("note"), "keep");
  EXPECT_EQ(merged.at("business_id"), business);
  EXPECT_EQ(merged.at("id"), "s");
}

// Only digits are accepted, with leading zeros allowed. The limit lies at 18 digits:
// 999999999999999999 passes, while the next number is refused although a 64-bit integer could hold
// it.
TEST(text, versions_are_strict_decimal) {
  EXPECT_EQ(util::parse_version("0"), 0);
  EXPECT_EQ(util::parse_version("007"), 7);
  EXPECT_EQ(util::parse_version("999999999999999999"), 999999999999999999LL);
  for (const char* bad : {"", "-1", "+1", "1.0", " 1", "1e3", "0x10", "1000000000000000000"}) {
    EXPECT_FALSE(util::parse_version(bad).has_value()) << bad;
  }
}

TEST(text, counts_characters_not_bytes) {
  EXPECT_EQ(util::utf8_length("Ан"), 2u);
  // Only the outer blanks go, tabs included; the space between the words stays.
  EXPECT_EQ(util::trim("  a b \t"), "a b");
  EXPECT_EQ(util::ascii_lower("A@B.Com"), "a@b.com");
}

TEST(registration, lists_each_failed_rule_in_form_order) {
  // Sits on the lower limits: two characters for each name and eight for the password. The
  // lower-case currency is accepted, and businessType may be absent.
  const auto ok =
      json::parse(
          R"({"name":"Al","email":"a@b","password":"12345678","businessName":"Hi","currency":"kzt"})")
          .as_object();
  EXPECT_TRUE(accounts::registration_problems(ok).empty());
  // Breaks one rule in each of the six fields. " A " is three characters long but has only one
  // left without its blanks, the password is one short of eight, and KZ1 has a digit among its
  // letters.
  const auto bad =
      json::parse(
          R"({"name":" A ","email":"ab","password":"1234567","businessName":"H","currency":"KZ1","businessType":3})")
          .as_object();
  const auto problems = accounts::registration_problems(bad);
  // An ASSERT, because the lines below index the list. They check the first and last entries,
  // which pins the two ends of the form order.
  ASSERT_EQ(problems.size(), 6u);
  EXPECT_TRUE(problems[0].starts_with("name "));
  EXPECT_TRUE(problems[5].starts_with("businessType "));
  // Two Cyrillic letters are two characters, though four bytes.
  const auto cyrillic =
      json::parse(
          R"({"name":"Ан","email":"a@b","password":"пароль12","businessName":"Зал","currency":"RUB"})")
          .as_object();
  EXPECT_TRUE(accounts::registration_problems(cyrillic).empty());
}

TEST(web_paths, stay_below_the_root) {
  const auto root = std::filesystem::temp_directory_path() / "velmor-core-rules-web";
  std::filesystem::create_directories(root / "assets");
  std::ofstream(root / "index.html") << "x";
  // The directory has a fixed name, so a link left by an interrupted run may still be there, and
  // create_symlink throws when its path exists. Removing a link does not touch its target.
  std::filesystem::remove(root / "escape");
  std::filesystem::create_symlink("/etc", root / "escape");
  EXPECT_TRUE(http::resolve_below(root.string(), "index.html").has_value());
  // No such file is created, so resolving a path does not require that the file exists.
  EXPECT_TRUE(http::resolve_below(root.string(), "assets/a%20b.js").has_value());
  // In turn: a plain climb, a climb through a subdirectory whose second step leaves the root,
  // encoded dots, an encoded zero byte, backslashes, a link leading outside, and a malformed
  // percent escape.
  for (const char* bad :
       {"../x", "assets/../../x", "%2e%2e/x", "a%00b", "a\\..\\b", "escape/passwd", "%zz"}) {
    EXPECT_FALSE(http::resolve_below(root.string(), bad).has_value()) << bad;
  }
  // remove_all deletes the link itself and does not follow it into /etc.
  std::filesystem::remove_all(root);
}

TEST(command_line, parses_flags_and_refuses_nonsense) {
  const char* argv[] = {"velmor-cloud",
                        "--listen",
                        "[::1]:9000",
                        "--cors-origin",
                        "a",
                        "--cors-origin",
                        "b",
                        "--ping-interval",
                        "300",
                        "--db",
                        "sqlite:/tmp/x.db",
                        "--require-verification",
                        "--sync-threads",
                        "48"};
  // The count includes the program name and has to match the array above. The cast is there
  // because the parser takes argv in the form main receives it.
  auto c = parse_args(14, const_cast<char**>(argv));
  ASSERT_TRUE(c.has_value()) << c.error();
  // The brackets only separate the IPv6 address from the port and are not part of the host.
  EXPECT_EQ(c->listen_host, "::1");
  EXPECT_EQ(c->listen_port, 9000);
  // A repeated flag adds to the list in the order given.
  EXPECT_EQ(c->cors_origins, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->ping_interval.count(), 300);
  EXPECT_TRUE(c->require_verification);
  // Follows a flag that takes no value, so it also shows that --require-verification did not
  // swallow the next argument.
  EXPECT_EQ(c->sync_threads, 48u);
  EXPECT_EQ(c->workers, 0u);  // the default, untouched
  // Each line is wrong in one way: an address without a port, a zero where a positive number is
  // needed, an option given without the others it depends on, an unknown flag, or a flag with its
  // value missing. "x" fills the place of the program name, so bad[1] is the flag that a failure
  // prints.
  for (std::vector<const char*> bad : {std::vector<const char*>{"x", "--listen", "nohost"},
                                       {"x", "--ping-timeout", "0"},
                                       {"x", "--sync-threads", "0"},
                                       {"x", "--tls-cert", "c"},
                                       {"x", "--smtp-url", "smtp://h"},
                                       {"x", "--what"},
                                       {"x", "--db"}}) {
    EXPECT_FALSE(
        parse_args(static_cast<int>(bad.size()), const_cast<char**>(bad.data())).has_value())
        << bad[1];
  }
}

}  // namespace
