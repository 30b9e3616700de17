/*
 * Pins down the small text helpers that light drivers use to read configuration and fill in
 * command templates. Number fields are read leniently from JSON numbers or text and fall back to a
 * default, templates are filled by plain replacement, and trimming knows Unicode white space as
 * well as ASCII. The helpers are called directly with fixed inputs, without any device or network;
 * the timestamp test alone depends on the clock.
 */
#include "host/light_drivers/config_fields.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/json/parse.hpp>

namespace {
using velmor::light::parse_u64_field;
using velmor::light::render_template;

// One configuration and the number that must be read from its "pin" key.
struct u64_case {
  const char* name;
  const char* config;  // JSON text of the configuration object
  std::uint64_t expected;
};

class ParseU64Field : public testing::TestWithParam<u64_case> {};

// The fallback is 42, a value no configuration here contains, so a result of 42 means the field
// was rejected or absent.
TEST_P(ParseU64Field, ReadsOnlyNonNegativeIntegers) {
  const auto& c = GetParam();
  EXPECT_EQ(parse_u64_field(boost::json::parse(c.config), "pin", 42), c.expected) << c.config;
}

// Text may have white space around it, one plus sign and leading zeros, so " 7 ", "+7" and "007"
// all give 7. A JSON number must be a non-negative integer: 7.0 and 1e2 are refused although their
// values are whole. 18446744073709551615 is the largest accepted value, and one more gives 42. The
// no-break-space literal is split before its 7 because a hex escape would otherwise take that
// digit in. The case names become test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseU64Field,
    testing::Values(
        u64_case{"number", R"({"pin":7})", 7}, u64_case{"zero", R"({"pin":0})", 0},
        u64_case{"text", R"({"pin":"7"})", 7}, u64_case{"blanks_around", R"({"pin":" 7 "})", 7},
        u64_case{"tabs_and_newlines", R"({"pin":"\t7\n"})", 7},
        u64_case{"unicode_no_break_space",
                 "{\"pin\":\"\xC2\xA0"
                 "7\xE3\x80\x80\"}",
                 7},
        u64_case{"plus", R"({"pin":"+7"})", 7}, u64_case{"plus_alone", R"({"pin":"+"})", 42},
        u64_case{"minus_alone", R"({"pin":"-"})", 42},
        u64_case{"minus_zero", R"({"pin":"-0"})", 42}, u64_case{"two_plus", R"({"pin":"++7"})", 42},
        u64_case{"inner_blank", R"({"pin":"1 2"})", 42},
        u64_case{"plus_then_blank", R"({"pin":"+ 7"})", 42},
        u64_case{"decimal_point_text", R"({"pin":"7.0"})", 42},
        u64_case{"letters", R"({"pin":"abc"})", 42}, u64_case{"empty_text", R"({"pin":""})", 42},
        u64_case{"blank_text", R"({"pin":"   "})", 42},
        u64_case{"fraction_number", R"({"pin":7.0})", 42},
        u64_case{"exponent_number", R"({"pin":1e2})", 42},
        u64_case{"negative_number", R"({"pin":-1})", 42},
        u64_case{"max_text", R"({"pin":"18446744073709551615"})", UINT64_MAX},
        u64_case{"max_number", R"({"pin":18446744073709551615})", UINT64_MAX},
        u64_case{"overflow_text", R"({"pin":"18446744073709551616"})", 42},
        u64_case{"overflow_number", R"({"pin":18446744073709551616})", 42},
        u64_case{"leading_zeros", R"({"pin":"007"})", 7},
        u64_case{"boolean", R"({"pin":true})", 42}, u64_case{"null", R"({"pin":null})", 42},
        u64_case{"array", R"({"pin":[7]})", 42}, u64_case{"object", R"({"pin":{"v":7}})", 42},
        u64_case{"absent", R"({"other":7})", 42}, u64_case{"not_an_object", R"([7])", 42},
        u64_case{"text_config", R"("7")", 42}),
    [](const auto& info) { return std::string(info.param.name); });

// {pin} and {channel} both give the number, while the other four placeholders are spellings of the
// state.
TEST(RenderTemplate, FillsEveryPlaceholderForBothStates) {
  const std::string all = "{pin}/{channel}/{state}/{on_off}/{ON_OFF}/{bool}";
  EXPECT_EQ(render_template(all, 3, true), "3/3/1/on/ON/true");
  EXPECT_EQ(render_template(all, 3, false), "3/3/0/off/OFF/false");
}

// Placeholder names are matched exactly, including case and blanks; braces that form no known name
// stay in the text.
TEST(RenderTemplate, LeavesEverythingElseAlone) {
  struct {
    const char* tmpl;
    const char* on;
  } cases[] = {
      {"http://10.0.0.2/relay", "http://10.0.0.2/relay"},        // no placeholder
      {"{On_Off}{PIN}{ state }{}", "{On_Off}{PIN}{ state }{}"},  // not placeholders
      {"{pin}{pin}-{state}{state}", "77-11"},                    // every occurrence
      {"RELAY{channel}={state}\\r\\n", "RELAY7=1\\r\\n"},        // escapes stay escapes
      {"", ""},
      {"{{pin}}", "{7}"},
      {"{st{pin}ate}", "{st7ate}"},  // later passes see earlier results: no new placeholder here
  };
  for (const auto& c : cases) EXPECT_EQ(render_template(c.tmpl, 7, true), c.on) << c.tmpl;
  // The largest 64-bit value must print in full, without passing through a signed or narrower
  // type.
  EXPECT_EQ(render_template("{pin}", UINT64_MAX, false), "18446744073709551615");
}

// Clock readings before and after the call enclose the result, all cut to whole milliseconds.
// Thirteen digits hold for dates from 2001 until 2286.
TEST(UnixMs, IsTheWallClockInWholeMilliseconds) {
  using namespace std::chrono;
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const auto text = velmor::light::unix_ms();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  ASSERT_EQ(text.size(), 13u);
  EXPECT_NE(text.front(), '0');
  EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos);
  const auto value = std::stoll(text);
  EXPECT_GE(value, before);
  EXPECT_LE(value, after);
}

// White space is recognised by whole characters, not single bytes: the em space E2 80 83 goes,
// while E2 80 8B, which differs only in its last byte, stays.
TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  using velmor::light::trim;
  EXPECT_EQ(trim("  a b \t\r\n"), "a b");
  EXPECT_EQ(trim("\xE2\x80\x83x\xC2\xA0"), "x");
  EXPECT_EQ(trim("\xC3\xA9"), "\xC3\xA9");            // é is not a space
  EXPECT_EQ(trim(" \xE2\x80\x8B "), "\xE2\x80\x8B");  // zero-width space is not white space
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("   "), "");
}

}  // namespace
