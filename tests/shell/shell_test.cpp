/*
 * Checks the update decision without a network: later() for version order, ours() for which links
 * may be offered, and newer() for the two combined over a manifest. For newer(), Script supplies
 * the fetching: Make() builds a Manifests whose get looks each URL up in answers and notes it in
 * asked. A test fills answers first, then checks both the returned link and how many URLs were
 * tried.
 */
#include "shell.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deploy/values.h"

namespace tovlen::shell {
namespace {

TEST(Later, ComparesThreeNumericParts) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  // A part that is not a whole number counts 0, so "1.0.1-beta" ties with "1.0.0" while
  // "2.0.0-beta" is already decided by 2 > 1. Twenty nines exceed 64 bits and clamp to
  // 9223372036854775807, so the first parts tie and, in the row after, the third part decides with
  // 1 > 0. Parts compare as numbers, not text: 3 is below 10 in "1.2.3" against "1.2.10".
  const Case cases[] = {
      {"1.0.1", "1.0.0", true},
      {"1.0.0", "1.0.0", false},
      {"0.9.9", "1.0.0", false},
      {"1.1", "1.0.0", true},  // a missing part counts 0
      {"1.0", "1.0.0", false},
      {"1.0.0.1", "1.0.0", false},     // only three parts count
      {"1.0.1-beta", "1.0.0", false},  // "1-beta" is not a number
      {"2.0.0-beta", "1.0.0", true},
      {"v1.0.1", "1.0.0", false},
      {"01.0.1", "1.0.0", true},
      {"+1.0.1", "1.0.0", true},
      {"-1.0.0", "0.0.0", false},
      {"0.0.0", "-1.0.0", true},
      {"+.0.1", "0.0.0", true},  // a lone sign counts 0
      {"", "0.0.0", false},
      {"..1", "0.0.0", true},  // empty parts are parts
      {" 1.0.0", "0.0.0", false},
      {"1.0.0 ", "0.0.0", true},  // "0 " counts 0, but the first part decides
      {"99999999999999999999.0.0", "9223372036854775807.0.0", false},  // both clamp
      {"99999999999999999999.0.1", "9223372036854775807.0.0", true},
      {"-99999999999999999999.0.0", "-9223372036854775807.0.0", false},
      {"1.2.3", "1.2.10", false},
      {"1.10.0", "1.9.9", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(later(c.a, c.b), c.want) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
}

TEST(Ours, LinkMustBeginWithAPrefix) {
  const std::string one(deploy::kDownload1), two(deploy::kDownload2);
  struct Case {
    std::string link;
    bool want;
  };
  const Case cases[] = {
      {one + "Tovlen-1.0.1.dmg", true},
      {two + "get/Tovlen.dmg", true},
      {one, true},  // a link equal to a prefix is offered
      {two, true},
      {one.substr(0, one.size() - 1), false},         // shorter than the prefix
      {"http://" + one.substr(8) + "x.dmg", false},   // another scheme
      {"HTTPS://" + one.substr(8) + "x.dmg", false},  // case counts
      {"https://elsewhere.example/dl/x.dmg", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ours(c.link), c.want) << c.link;
  }
}

// Manifests answered by a script: each URL gives an answer or no answer at all.
struct Script {
  std::map<std::string, Result<Manifests::Answer>> answers;
  // URLs in the order they were tried, including those without an answer. It is not reset by
  // Make(), so it grows over every check run on the same Script.
  std::vector<std::string> asked;

  Manifests Make(std::string platform = "darwin") {
    Manifests m;
    m.urls[0] = "https://one/dl/desktop.json";
    m.urls[1] = "https://two/dl/desktop.json";
    m.prefixes[0] = "https://one/dl/";
    m.prefixes[1] = "https://site/";
    m.platform = std::move(platform);
    // The lambda holds a pointer to this Script, so the Script must outlive the Manifests and must
    // not be moved or copied in its place.
    m.get = [this](const std::string& url) -> Result<Manifests::Answer> {
      asked.push_back(url);
      auto it = answers.find(url);
      if (it == answers.end()) {
        return Fail("no answer");
      }
      return it->second;
    };
    return m;
  }
};

TEST(Newer, DecidesFromTheFirstAnswer) {
  // These must equal the URLs that Make() sets; a key that differs would be missed by the lookup
  // and act as a server that gives no answer.
  const std::string kOne = "https://one/dl/desktop.json", kTwo = "https://two/dl/desktop.json";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Manifests::Answer>> answers;
    std::string want;
    size_t asked;
  };
  // Where kOne is left out, get fails for it and the second URL is tried, so asked is 2; with an
  // entry for kOne, even a 500 or bad JSON, it stays 1. In "link equal to a prefix" the first URL
  // answers with a link under the second prefix and is accepted, so each link is held against both
  // prefixes.
  const Case cases[] = {
      {"first offers",
       {{kOne, {200, R"({"version":"1.0.1","mac":"https://one/dl/T.dmg"})"}}},
       "https://one/dl/T.dmg",
       1},
      {"first 404, second never asked",
       {{kOne, {404, R"({"version":"9.0.0","mac":"https://one/dl/T.dmg"})"}},
        {kTwo, {200, R"({"version":"9.0.0","mac":"https://one/dl/T.dmg"})"}}},
       "",
       1},
      {"first 500", {{kOne, {500, ""}}, {kTwo, {200, "{}"}}}, "", 1},
      {"first unreachable, second offers under the site",
       {{kTwo, {200, R"({"version":"1.0.1","mac":"https://site/T.dmg"})"}}},
       "https://site/T.dmg",
       2},
      {"neither answers", {}, "", 2},
      {"same version",
       {{kOne, {200, R"({"version":"1.0.0","mac":"https://one/dl/T.dmg"})"}}},
       "",
       1},
      {"older version",
       {{kOne, {200, R"({"version":"0.9.9","mac":"https://one/dl/T.dmg"})"}}},
       "",
       1},
      {"number version", {{kOne, {200, R"({"version":2,"mac":"https://one/dl/T.dmg"})"}}}, "", 1},
      {"link on another host",
       {{kOne, {200, R"({"version":"1.0.1","mac":"https://evil/dl/T.dmg"})"}}},
       "",
       1},
      {"link with another scheme",
       {{kOne, {200, R"({"version":"1.0.1","mac":"http://one/dl/T.dmg"})"}}},
       "",
       1},
      {"link equal to a prefix",
       {{kOne, {200, R"({"version":"1.0.1","mac":"https://site/"})"}}},
       "https://site/",
       1},
      {"no mac link",
       {{kOne, {200, R"({"version":"1.0.1","windows":"https://one/dl/T.exe"})"}}},
       "",
       1},
      {"null mac link", {{kOne, {200, R"({"version":"1.0.1","mac":null})"}}}, "", 1},
      {"keys matched without case",
       {{kOne, {200, R"({"Version":"1.0.1","MAC":"https://one/dl/T.dmg","x":1})"}}},
       "https://one/dl/T.dmg",
       1},
      {"first value only",
       {{kOne, {200, R"({"version":"1.0.1","mac":"https://one/dl/T.dmg"} trailing)"}}},
       "https://one/dl/T.dmg",
       1},
      {"not json", {{kOne, {200, "<html>"}}, {kTwo, {200, "{}"}}}, "", 1},
      {"empty body", {{kOne, {200, ""}}}, "", 1},
      {"an array", {{kOne, {200, R"(["1.0.1"])"}}}, "", 1},
  };
  for (const Case& c : cases) {
    // A new Script for each case starts asked empty, so the count below belongs to this case
    // alone.
    Script script;
    for (const auto& [url, answer] : c.answers) {
      script.answers.emplace(url, answer);
    }
    EXPECT_EQ(newer("1.0.0", script.Make()), c.want) << c.name;
    EXPECT_EQ(script.asked.size(), c.asked) << c.name;
  }
}

TEST(Newer, TakesTheRunningPlatformsLink) {
  Script script;
  script.answers.emplace(
      "https://one/dl/desktop.json",
      Manifests::Answer{200, R"({"version":"1.0.1","mac":"https://one/dl/T.dmg",)"
                             R"("windows":"https://one/dl/T.exe"})"});
  EXPECT_EQ(newer("1.0.0", script.Make("darwin")), "https://one/dl/T.dmg");
  // Same manifest, other key: "darwin" reads "mac" and "windows" reads "windows". A platform
  // without a link gives an empty result even though the version is newer.
  EXPECT_EQ(newer("1.0.0", script.Make("windows")), "https://one/dl/T.exe");
  // The manifest names no build for this desktop.
  EXPECT_EQ(newer("1.0.0", script.Make("linux")), "");
}

}  // namespace
}  // namespace tovlen::shell
