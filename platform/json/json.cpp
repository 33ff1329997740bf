#include "platform/json/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

namespace tovlen::json {
namespace {

constexpr std::string_view kUnexpectedEnd = "json: unexpected end of input";

// Builds a Tree from nlohmann's SAX events, turning every number into a double and refusing
// input nested deeper than kMaxDepth.
class Builder {
 public:
  using number_integer_t = Tree::number_integer_t;
  using number_unsigned_t = Tree::number_unsigned_t;
  using number_float_t = Tree::number_float_t;
  using string_t = Tree::string_t;
  using binary_t = Tree::binary_t;

  explicit Builder(Tree& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) {
    if (!std::isfinite(v)) {
      error_ = "json: number out of range";
      return false;
    }
    return put(v);
  }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t&) {
    error_ = "json: binary values are not json";
    return false;
  }
  bool start_object(std::size_t) { return open(Tree::object()); }
  bool key(string_t& k) {
    // A repeated key replaces the earlier member.
    key_ = &(*stack_.back())[k];
    *key_ = nullptr;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Tree::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    if (!error_.empty()) {
      return false;
    }
    // nlohmann counts positions from 1.
    error_offset_ = position > 0 ? position - 1 : 0;
    if (ex.id == 406) {
      error_ = "json: number out of range";
    } else if (std::string_view(ex.what()).find("unexpected end of input") !=
               std::string_view::npos) {
      error_ = kUnexpectedEnd;
    } else {
      error_ = "json: invalid input at byte " + std::to_string(error_offset_);
    }
    return false;
  }

  const std::string& error() const { return error_; }
  // The offset of the byte where the input was refused.
  std::size_t error_offset() const { return error_offset_; }

 private:
  // Places a finished value where the parser is: the root, the pending key or the array end.
  Tree* place(Tree&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Tree& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *key_ = std::move(v);
    return key_;
  }
  bool put(Tree&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Tree&& container) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "json: nested too deeply";
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  Tree& root_;
  std::vector<Tree*> stack_;
  Tree* key_ = nullptr;
  std::string error_;
  std::size_t error_offset_ = 0;
};

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  std::size_t n = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) {
      lo = 0xA0;
    } else if (c == 0xED) {
      hi = 0x9F;  // no surrogates
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) {
      lo = 0x90;
    } else if (c == 0xF4) {
      hi = 0x8F;
    }
  } else {
    return 0;
  }
  if (i + n > s.size()) {
    return 0;
  }
  if (byte(i + 1) < lo || byte(i + 1) > hi) {
    return 0;
  }
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
      return 0;
    }
  }
  return n;
}

template <class Basic>
void appendValue(std::string& out, const Basic& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      out += Number(v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      AppendString(out, v.template get_ref<const typename Basic::string_t&>());
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) {
          out += ',';
        }
        first = false;
        appendValue(out, e);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) {
          out += ',';
        }
        first = false;
        AppendString(out, k);
        out += ':';
        appendValue(out, e);
      }
      out += '}';
      return;
    }
  }
}

const Tree& emptyObject() {
  static const Tree empty = Tree::object();
  return empty;
}

}  // namespace

namespace {

// `strict`: only white space may follow the value.
Result<Tree> parse(std::string_view text, bool strict) {
  Tree root;
  Builder builder(root);
  const bool ok = Tree::sax_parse(text.begin(), text.end(), &builder,
                                  nlohmann::json::input_format_t::json, strict);
  if (!ok) {
    return Fail(builder.error().empty() ? "json: invalid input" : builder.error());
  }
  return root;
}

}  // namespace

Result<Tree> Parse(std::string_view text) {
  return parse(text, true);
}

Result<Tree> ParseFirst(std::string_view text) {
  return parse(text, false);
}

bool FirstValueSettled(std::string_view text) {
  Tree root;
  Builder builder(root);
  if (Tree::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                      /*strict=*/false)) {
    // A number that ends where the text ends may go on in the next piece.
    return !root.is_number() || text.find_last_not_of(" \t\r\n") != text.size() - 1;
  }
  // Refused at the very end ("nul", say), the text may still become a value.
  return builder.error() != kUnexpectedEnd && builder.error_offset() < text.size();
}

std::string Write(const Tree& tree) {
  std::string out;
  AppendTo(out, tree);
  return out;
}

void AppendTo(std::string& out, const Tree& tree) {
  appendValue(out, tree);
}

std::string Number(double value) {
  // A negative zero reads back as the integer 0, so it is written as one.
  if (value == 0) {
    return "0";
  }
  // Plain notation between 1e-6 and 1e21, exponent notation outside, as browsers write numbers.
  const double a = std::fabs(value);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, value,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exponent) {
    // "1e-07" reads better as "1e-7".
    const auto e = s.find('e');
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') {
      s.erase(e + 2, 1);
    }
  }
  return s;
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          appendEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            appendEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in script, so they never appear raw.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      appendEscape(out, 0x2028 + (static_cast<unsigned char>(s[i + 2]) & 1));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') {
      x += 'a' - 'A';
    }
    if (y >= 'A' && y <= 'Z') {
      y += 'a' - 'A';
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

const Tree* Find(const Tree& tree, std::string_view name) {
  if (!tree.is_object()) {
    return nullptr;
  }
  if (auto it = tree.find(name); it != tree.end()) {
    return &*it;
  }
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    if (EqualFold(it.key(), name)) {
      return &*it;
    }
  }
  return nullptr;
}

Reader::Reader(const Tree& tree) : tree_(tree.is_null() ? emptyObject() : tree) {
  if (!tree_.is_object()) {
    error_ = "json: want an object";
  }
}

const Tree* Reader::member(std::string_view name) {
  const Tree* m = Find(tree_, name);
  return m == nullptr || m->is_null() ? nullptr : m;
}

void Reader::wrongType(std::string_view name, std::string_view want) {
  if (error_.empty()) {
    error_ = "json: member \"" + std::string(name) + "\" is not " + std::string(want);
  }
}

Reader& Reader::Text(std::string_view name, std::string& out) {
  if (const Tree* m = member(name)) {
    if (m->is_string()) {
      out = m->get<std::string>();
    } else {
      wrongType(name, "a string");
    }
  }
  return *this;
}

Reader& Reader::Flag(std::string_view name, bool& out) {
  if (const Tree* m = member(name)) {
    if (m->is_boolean()) {
      out = m->get<bool>();
    } else {
      wrongType(name, "a boolean");
    }
  }
  return *this;
}

Reader& Reader::Double(std::string_view name, double& out) {
  if (const Tree* m = member(name)) {
    if (m->is_number()) {
      out = m->get<double>();
    } else {
      wrongType(name, "a number");
    }
  }
  return *this;
}

Reader& Reader::Texts(std::string_view name, std::vector<std::string>& out) {
  if (const Tree* m = member(name)) {
    if (!m->is_array()) {
      wrongType(name, "an array");
      return *this;
    }
    std::vector<std::string> values;
    values.reserve(m->size());
    for (const auto& e : *m) {
      if (e.is_string()) {
        values.push_back(e.get<std::string>());
      } else if (e.is_null()) {
        values.emplace_back();
      } else {
        wrongType(name, "an array of strings");
        return *this;
      }
    }
    out = std::move(values);
  }
  return *this;
}

Reader& Reader::Any(std::string_view name, Tree& out) {
  if (const Tree* m = Find(tree_, name)) {
    out = *m;
  }
  return *this;
}

Result<void> Reader::Done() const {
  if (!error_.empty()) {
    return Fail(error_);
  }
  return {};
}

void ObjectWriter::name(std::string_view n) {
  if (out_.size() > 1) {
    out_ += ',';
  }
  AppendString(out_, n);
  out_ += ':';
}

ObjectWriter& ObjectWriter::Text(std::string_view n, std::string_view value) {
  name(n);
  AppendString(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::Flag(std::string_view n, bool value) {
  name(n);
  out_ += value ? "true" : "false";
  return *this;
}

ObjectWriter& ObjectWriter::Texts(std::string_view n, const std::vector<std::string>& values) {
  name(n);
  out_ += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      out_ += ',';
    }
    AppendString(out_, values[i]);
  }
  out_ += ']';
  return *this;
}

ObjectWriter& ObjectWriter::OptText(std::string_view n, std::string_view value) {
  return value.empty() ? *this : Text(n, value);
}

ObjectWriter& ObjectWriter::OptFlag(std::string_view n, bool value) {
  return value ? Flag(n, value) : *this;
}

ObjectWriter& ObjectWriter::OptTexts(std::string_view n, const std::vector<std::string>& values) {
  return values.empty() ? *this : Texts(n, values);
}

std::string ObjectWriter::Done() {
  out_ += '}';
  return std::move(out_);
}

}  // namespace tovlen::json
