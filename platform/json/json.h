#pragma once

// The program's JSON conventions over nlohmann/json.
//  - Generic trees (`Tree`) hold every number as a double and keep object keys in ascending byte
//    order, so a tree written back lists its keys sorted.
//  - Writing is compact; "<", ">", "&", U+2028 and U+2029 are escaped; each number is written in
//    the shortest form that reads back as the same double (443 stays 443, 1.50 becomes 1.5).
//  - Records (the program's own documents) are decoded with `Reader`, which matches a member
//    name exactly first and then without regard to ASCII case, skips unknown members and reports
//    a member of the wrong JSON type; they are encoded in field order with `ObjectWriter`.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error/error.h"

namespace tovlen::json {

using Tree = nlohmann::json;

// Deeper input than this is refused rather than risking the stack of whoever walks the tree.
inline constexpr std::size_t kMaxDepth = 1000;

// Reads exactly one JSON value; only white space may stand around it.
Result<Tree> Parse(std::string_view text);

// Reads the first JSON value of `text`; whatever follows it is not looked at. The limits and
// error texts are Parse's.
Result<Tree> ParseFirst(std::string_view text);

// True when more text after `text` could not change what ParseFirst gives for it: the text
// holds a whole first value, or is already not JSON. For readers of a body as it arrives.
bool FirstValueSettled(std::string_view text);

// Writes a tree compactly by the conventions above.
std::string Write(const Tree& tree);
void AppendTo(std::string& out, const Tree& tree);

// The shortest text that reads back as `value`; `value` must be finite.
std::string Number(double value);
// `text` as a JSON string literal, quotes included; invalid UTF-8 becomes U+FFFD.
void AppendString(std::string& out, std::string_view text);

// True when a and b are equal without regard to ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

// The member of object `tree` named `name`: the exact name first, then any that matches without
// regard to ASCII case. nullptr when there is none or `tree` is not an object.
const Tree* Find(const Tree& tree, std::string_view name);

// Decodes the members of one JSON object into fields. A member that is absent or null leaves
// its field as it was; a member of the wrong type leaves it too and is reported by Done(), which
// names the first such member. Every other member is still taken.
class Reader {
 public:
  // A reader over `tree`, which must be an object (null reads as an empty object).
  explicit Reader(const Tree& tree);

  Reader& Text(std::string_view name, std::string& out);
  Reader& Flag(std::string_view name, bool& out);
  Reader& Double(std::string_view name, double& out);
  Reader& Texts(std::string_view name, std::vector<std::string>& out);
  // Any JSON value, kept as a tree.
  Reader& Any(std::string_view name, Tree& out);

  Result<void> Done() const;

 private:
  const Tree* member(std::string_view name);
  void wrongType(std::string_view name, std::string_view want);

  const Tree& tree_;
  std::string error_;
};

// Reads `text` as one JSON object into a record through `decode(Reader&)`.
template <class Decode>
Result<void> DecodeRecord(std::string_view text, Decode&& decode) {
  auto tree = Parse(text);
  if (!tree) {
    return std::unexpected(tree.error());
  }
  Reader reader(*tree);
  decode(reader);
  return reader.Done();
}

// Writes one JSON object member by member, in the order of the calls. The Opt* forms leave the
// member out when the value is empty or false.
class ObjectWriter {
 public:
  ObjectWriter& Text(std::string_view name, std::string_view value);
  ObjectWriter& Flag(std::string_view name, bool value);
  ObjectWriter& Texts(std::string_view name, const std::vector<std::string>& values);
  ObjectWriter& OptText(std::string_view name, std::string_view value);
  ObjectWriter& OptFlag(std::string_view name, bool value);
  ObjectWriter& OptTexts(std::string_view name, const std::vector<std::string>& values);

  // The object's text; the writer is spent afterwards.
  std::string Done();

 private:
  void name(std::string_view name);

  std::string out_ = "{";
};

}  // namespace tovlen::json
