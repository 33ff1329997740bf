#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace tovlen::json {
namespace {

struct RoundTrip {
  std::string_view in;
  std::string_view out;
};

TEST(Json, RoundTripsByTheConventions) {
  constexpr auto cases = std::to_array<RoundTrip>({
      {R"({ "b": 1, "a": 2 })", R"({"a":2,"b":1})"},
      {R"({"B":1,"a":2,"_":3,"aa":4})", R"({"B":1,"_":3,"a":2,"aa":4})"},
      {R"("<a href=x>&</a>")", R"("\u003ca href=x\u003e\u0026\u003c/a\u003e")"},
      {R"("tab\tnl\nq\"bs\\ctl\u0001")", R"("tab\tnl\nq\"bs\\ctl\u0001")"},
      {R"("\u2028\u2029é日本")", "\"\\u2028\\u2029é日本\""},
      {R"("\ud83d\ude00")", "\"😀\""},
      {"443", "443"},
      {"1.50", "1.5"},
      {"-0.0", "0"},
      {"-0", "0"},
      {"2080.0", "2080"},
      {"1e3", "1000"},
      {"100000000000000000000", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1e-7"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"9007199254740993", "9007199254740992"},
      {"0.1", "0.1"},
      {"[1,[2,[3,{}]],[]]", "[1,[2,[3,{}]],[]]"},
      {" null ", "null"},
      {"[true,false,null]", "[true,false,null]"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"x":{"z":null,"y":[{"d":"1","c":"2"}]}})",
       R"({"x":{"y":[{"c":"2","d":"1"}],"z":null}})"},
  });
  for (const auto& c : cases) {
    auto tree = Parse(c.in);
    ASSERT_TRUE(tree.has_value()) << c.in << ": " << tree.error().text();
    EXPECT_EQ(Write(*tree), c.out) << c.in;
    auto again = Parse(Write(*tree));
    ASSERT_TRUE(again.has_value()) << c.in;
    EXPECT_EQ(*again, *tree) << c.in;
  }
}

TEST(Json, NumbersAreDoubles) {
  auto tree = Parse(R"({"port":443,"big":18446744073709551615,"neg":-5})");
  ASSERT_TRUE(tree.has_value());
  EXPECT_TRUE((*tree)["port"].is_number_float());
  EXPECT_TRUE((*tree)["big"].is_number_float());
  EXPECT_TRUE((*tree)["neg"].is_number_float());
  EXPECT_EQ((*tree)["port"].get<double>(), 443.0);
}

TEST(Json, RefusesMalformedInputWithAClearError) {
  struct Bad {
    std::string in;
    std::string_view error;
  };
  const auto cases = std::to_array<Bad>({
      {"", "json: unexpected end of input"},
      {"   ", "json: unexpected end of input"},
      {"{", "json: unexpected end of input"},
      {R"({"a":1} x)", "json: invalid input at byte 8"},
      {"{} {}", "json: invalid input at byte 3"},
      {"[1,]", "json: invalid input at byte 3"},
      {"nul", "json: invalid input at byte 3"},
      {"'a'", "json: invalid input at byte 0"},
      {"\"\xff\"", "json: invalid input at byte 1"},
      {"1e400", "json: number out of range"},
      {std::string(kMaxDepth + 1, '['), "json: nested too deeply"},
      {std::string(100000, '[') + std::string(100000, ']'), "json: nested too deeply"},
  });
  for (const auto& c : cases) {
    auto tree = Parse(c.in);
    ASSERT_FALSE(tree.has_value()) << c.in.substr(0, 40);
    EXPECT_EQ(tree.error().text(), c.error) << c.in.substr(0, 40);
  }
  std::string deepest = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(deepest).has_value());
}

// The first value of a text, and whether a text read so far already settles it.
TEST(Json, FirstValueOfAText) {
  struct Case {
    std::string in;
    std::string first;  // the first value written back; "!" when refused
    bool settled;
  };
  const auto cases = std::to_array<Case>({
      {R"({"a":1} and then text)", R"({"a":1})", true},
      {R"({"a":1}{"b":2})", R"({"a":1})", true},
      {R"( null )", "null", true},
      {"null", "null", true},
      {"12", "12", false},  // "123" may follow
      {"12 ", "12", true},
      {"", "!", false},
      {"  ", "!", false},
      {R"({"country":"N)", "!", false},
      {"nul", "!", false},
      {"[1,]", "!", true},
      {"not json", "!", true},
      {std::string(kMaxDepth + 1, '['), "!", true},
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    auto first = ParseFirst(c.in);
    EXPECT_EQ(first ? Write(*first) : "!", c.first);
    EXPECT_EQ(FirstValueSettled(c.in), c.settled);
  }
}

TEST(Json, WritesInvalidUtf8AsReplacementCharacter) {
  std::string out;
  AppendString(out,
               "a\xff"
               "b\xe2\x82");
  EXPECT_EQ(out, R"("a\ufffdb\ufffd\ufffd")");
}

struct Record {
  std::string name;
  bool on = false;
  double n = 0;
  std::vector<std::string> list;
};

Result<void> decode(std::string_view text, Record& r) {
  return DecodeRecord(text, [&](Reader& in) {
    in.Text("name", r.name).Flag("on", r.on).Double("n", r.n).Texts("list", r.list);
  });
}

TEST(Json, DecodesRecords) {
  struct Case {
    std::string_view in;
    std::string name;
    bool on;
    double n;
    std::vector<std::string> list;
    std::string_view error;  // empty: no error
  };
  const auto cases = std::to_array<Case>({
      {R"({"name":"a","on":true,"n":2,"list":["x","y"]})", "a", true, 2, {"x", "y"}, ""},
      {R"({"NAME":"a","On":true})", "a", true, 0, {"keep"}, ""},
      {R"({"Name":"wrong","name":"exact"})", "exact", false, 0, {"keep"}, ""},
      {R"({"other":1,"name":"a"})", "a", false, 0, {"keep"}, ""},
      {R"({"name":null,"list":null})", "keep", false, 0, {"keep"}, ""},
      {R"({"name":5,"on":true})",
       "keep",
       true,
       0,
       {"keep"},
       R"(json: member "name" is not a string)"},
      {R"({"on":"yes"})", "keep", false, 0, {"keep"}, R"(json: member "on" is not a boolean)"},
      {R"({"list":[1]})",
       "keep",
       false,
       0,
       {"keep"},
       R"(json: member "list" is not an array of strings)"},
      {R"({"list":"x"})", "keep", false, 0, {"keep"}, R"(json: member "list" is not an array)"},
      {R"({"n":"1"})", "keep", false, 0, {"keep"}, R"(json: member "n" is not a number)"},
      {R"([])", "keep", false, 0, {"keep"}, "json: want an object"},
      {R"(null)", "keep", false, 0, {"keep"}, ""},
      {R"({"name":)", "keep", false, 0, {"keep"}, "json: unexpected end of input"},
  });
  for (const auto& c : cases) {
    Record r{.name = "keep", .list = {"keep"}};
    auto res = decode(c.in, r);
    if (c.error.empty()) {
      EXPECT_TRUE(res.has_value()) << c.in << ": " << res.error().text();
    } else {
      ASSERT_FALSE(res.has_value()) << c.in;
      EXPECT_EQ(res.error().text(), c.error) << c.in;
    }
    EXPECT_EQ(r.name, c.name) << c.in;
    EXPECT_EQ(r.on, c.on) << c.in;
    EXPECT_EQ(r.n, c.n) << c.in;
    EXPECT_EQ(r.list, c.list) << c.in;
  }
}

TEST(Json, EncodesRecordsInCallOrderLeavingOutEmptyOptionals) {
  EXPECT_EQ(ObjectWriter()
                .Text("z", "<1>")
                .OptText("empty", "")
                .OptFlag("off", false)
                .OptTexts("none", {})
                .OptFlag("on", true)
                .Texts("list", {"a", "&"})
                .Text("a", "")
                .Done(),
            R"({"z":"\u003c1\u003e","on":true,"list":["a","\u0026"],"a":""})");
  EXPECT_EQ(ObjectWriter().Done(), "{}");
}

}  // namespace
}  // namespace tovlen::json
