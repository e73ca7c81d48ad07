/*
 * Parses text from outside into a single JSON object held in nlohmann::json, and zeroes the string
 * values of a parsed tree. TNJSONParseObjectWithin runs a BoundedReader whose one cursor, _at,
 * moves from readObjectDocument through readValue into readObject, readArray, readString,
 * readNumber and readLiteral. Each of these consumes its value and leaves _at after it, or returns
 * false, and then the whole parse yields nothing. Depth is passed down as an argument and checked
 * when a container opens, while _values counts every value in the document against maxValues.
 * TNJSONWipeStrings walks the tree with its own stack.
 */
#include "platform/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/text.h"

namespace {

using nlohmann::json;

// A recursive-descent reader whose recursion is bounded by the depth limit.
class BoundedReader {
 public:
  // The text is viewed, not copied, so it must outlive the reader.
  BoundedReader(std::string_view text, TNJSONLimits limits) : _text(text), _limits(limits) {}

  std::optional<json> readObjectDocument() {
    static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    // A byte order mark is skipped only at the very start, by starting the cursor after it.
    if (_text.substr(0, kByteOrderMark.size()) == kByteOrderMark) _at = kByteOrderMark.size();
    skipWhiteSpace();
    // Runs before the UTF-8 check and any allocation, so a megabyte of '[' is refused after
    // reading only leading white space.
    if (peek() != '{') return std::nullopt;  // refused before anything is built
    // Outside strings only ASCII is valid; inside them, the bytes must be UTF-8.
    if (!TNIsValidUTF8(_text)) return std::nullopt;
    json value;
    // The outermost object counts as depth 1, as TNJSONLimits defines it.
    if (!readValue(value, 1)) return std::nullopt;
    skipWhiteSpace();
    // Anything after the object and its white space, a NUL byte included, fails the whole
    // document.
    if (_at != _text.size()) return std::nullopt;
    return value;
  }

 private:
  // Gives -1 past the end, so no character test matches there; the byte is read unsigned, so 0xFF
  // is not confused with -1.
  int peek() const { return _at < _text.size() ? static_cast<unsigned char>(_text[_at]) : -1; }

  void skipWhiteSpace() {
    while (_at < _text.size()) {
      char c = _text[_at];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      _at++;
    }
  }

  // Counted before the value is read: with maxValues 100 the 101st value fails, containers and the
  // outermost object included.
  bool countValue() { return ++_values <= _limits.maxValues; }

  // Anything that is not a container, string or literal goes to readNumber, which refuses what is
  // not a number.
  bool readValue(json& out, size_t depth) {
    if (!countValue()) return false;
    skipWhiteSpace();
    switch (peek()) {
      case '{':
        return readObject(out, depth);
      case '[':
        return readArray(out, depth);
      case '"':
        // Makes out an empty string first, so readString fills the json's own buffer and no
        // separate copy of a secret is made.
        out = json::value_t::string;
        return readString(out.get_ref<std::string&>());
      case 't':
        return readLiteral("true", out, true);
      case 'f':
        return readLiteral("false", out, false);
      case 'n':
        return readLiteral("null", out, nullptr);
      default:
        return readNumber(out);
    }
  }

  // Compares the whole word, so "tru" or "True" fails; letters after a full word are left for the
  // caller, which then finds no comma or closing bracket.
  bool readLiteral(std::string_view word, json& out, json value) {
    if (_text.substr(_at, word.size()) != word) return false;
    _at += word.size();
    out = std::move(value);
    return true;
  }

  bool readObject(json& out, size_t depth) {
    // Checked before the bracket is consumed: with maxDepth 8 the eighth nested container is read
    // and the ninth fails.
    if (depth > _limits.maxDepth) return false;
    _at++;  // '{'
    out = json::value_t::object;
    skipWhiteSpace();
    if (peek() == '}') {
      _at++;
      return true;
    }
    for (;;) {
      skipWhiteSpace();
      if (peek() != '"') return false;
      std::string name;
      if (!readString(name)) return false;
      skipWhiteSpace();
      if (peek() != ':') return false;
      _at++;
      json member;
      if (!readValue(member, depth + 1)) return false;
      // A repeated name: the last value counts, as in every other reader of the system.
      out[name] = std::move(member);
      skipWhiteSpace();
      int next = peek();
      // The cursor moves past the separator even when it is wrong or the text has ended; both
      // cases return false, so its position no longer matters.
      _at++;
      if (next == '}') return true;
      if (next != ',') return false;
    }
  }

  bool readArray(json& out, size_t depth) {
    if (depth > _limits.maxDepth) return false;
    _at++;  // '['
    out = json::value_t::array;
    skipWhiteSpace();
    if (peek() == ']') {
      _at++;
      return true;
    }
    for (;;) {
      json element;
      if (!readValue(element, depth + 1)) return false;
      out.push_back(std::move(element));
      skipWhiteSpace();
      int next = peek();
      _at++;
      if (next == ']') return true;
      if (next != ',') return false;
    }
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u" at _at; nothing when they are not there.
  std::optional<uint32_t> readHex4() {
    // Needs four bytes left before reading any; each digit fills the next four bits, so "00e9"
    // gives 0xE9.
    if (_text.size() - _at < 4) return std::nullopt;
    uint32_t value = 0;
    for (int i = 0; i < 4; i++) {
      int digit = hexDigit(_text[_at + static_cast<size_t>(i)]);
      if (digit < 0) return std::nullopt;
      value = value << 4 | static_cast<uint32_t>(digit);
    }
    _at += 4;
    return value;
  }

  // Picks 1 to 4 bytes by range; e.g. 0xE9 is below 0x800 and becomes 0xC3 then 0xA9.
  static void appendUTF8(std::string& out, uint32_t codePoint) {
    if (codePoint < 0x80) {
      out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
      out.push_back(static_cast<char>(0xC0 | codePoint >> 6));
      out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | codePoint >> 12));
      out.push_back(static_cast<char>(0x80 | (codePoint >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | codePoint >> 18));
      out.push_back(static_cast<char>(0x80 | (codePoint >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (codePoint >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
  }

  // The string at _at (opening quote included) decoded into `out`, which is sized once for the
  // raw text: the decoded form is never longer, so no partial copy is ever freed along the way.
  bool readString(std::string& out) {
    _at++;  // '"'
    size_t end = _at;
    while (end < _text.size() && _text[end] != '"') end += _text[end] == '\\' ? 2 : 1;
    // No closing quote before the end of the text: an unterminated string.
    if (end >= _text.size()) return false;
    out.reserve(end - _at);
    while (_at < end) {
      char c = _text[_at];
      // Control bytes must be escaped in JSON, so a raw tab or line break inside the quotes is
      // refused.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        _at++;
        continue;
      }
      _at++;
      char escape = _text[_at++];
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          out.push_back(escape);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::optional<uint32_t> unit = readHex4();
          // A low surrogate with no high one before it is refused.
          if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;
          uint32_t codePoint = *unit;
          // A high surrogate must be followed at once by an escaped low one; e.g. D83D then DE00
          // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            if (_text.substr(_at, 2) != "\\u") return false;
            _at += 2;
            std::optional<uint32_t> low = readHex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            codePoint = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
          }
          if (_at > end) return false;  // the escape ran past the closing quote
          appendUTF8(out, codePoint);
          break;
        }
        default:
          return false;
      }
    }
    // The decoding must end exactly on the closing quote found by the first pass.
    if (_at != end) return false;
    _at = end + 1;  // '"'
    return true;
  }

  bool readDigits() {
    size_t start = _at;
    while (_at < _text.size() && _text[_at] >= '0' && _text[_at] <= '9') _at++;
    return _at > start;
  }

  bool readNumber(json& out) {
    const size_t start = _at;
    bool negative = peek() == '-';
    if (negative) _at++;
    // A leading zero takes no more digits, so in "01" the 1 is left over and the object fails on
    // it.
    if (peek() == '0') {
      _at++;
    } else if (peek() >= '1' && peek() <= '9') {
      readDigits();
    } else {
      return false;
    }
    bool integral = true;
    if (peek() == '.') {
      _at++;
      if (!readDigits()) return false;
      integral = false;
    }
    if (peek() == 'e' || peek() == 'E') {
      _at++;
      if (peek() == '+' || peek() == '-') _at++;
      if (!readDigits()) return false;
      integral = false;
    }
    const std::string_view token = _text.substr(start, _at - start);
    // Only a token with no fraction or exponent is tried as an integer.
    if (integral) {
      // Integers that fit are kept exactly; larger ones become doubles, as with TNJSONParse.
      if (negative) {
        int64_t value = 0;
        // from_chars reads the minus sign itself; "-9223372036854775809" is out of range and falls
        // through to a double.
        auto [end, failure] = std::from_chars(token.data(), token.data() + token.size(), value);
        if (failure == std::errc() && end == token.data() + token.size()) {
          out = value;
          return true;
        }
      } else {
        uint64_t value = 0;
        auto [end, failure] = std::from_chars(token.data(), token.data() + token.size(), value);
        if (failure == std::errc() && end == token.data() + token.size()) {
          out = value;
          return true;
        }
      }
    }
    // strtod needs a terminated string, so the token is copied; the grammar was already checked,
    // so its end pointer is not needed.
    const std::string text(token);
    double value = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(value)) return false;  // too large for a double: refused, not infinity
    out = value;
    return true;
  }

  std::string_view _text;
  TNJSONLimits _limits;
  size_t _at = 0;
  // The count of values read so far across the whole document, compared with maxValues.
  size_t _values = 0;
};

}  // namespace

std::optional<json> TNJSONParseObjectWithin(std::string_view text, TNJSONLimits limits) {
  try {
    // Any exception, such as from the json allocations, is caught here, so the function never
    // throws.
    return BoundedReader(text, limits).readObjectDocument();
  } catch (...) {
    return std::nullopt;  // allocation failure
  }
}

void TNJSONWipeStrings(json& root) {
  // An explicit stack of pointers into the tree, so deep nesting costs heap rather than call
  // stack.
  std::vector<json*> pending = {&root};
  while (!pending.empty()) {
    json* value = pending.back();
    pending.pop_back();
    if (value->is_string()) {
      std::string& text = value->get_ref<std::string&>();
      // The zeroing is written through a volatile pointer so that the compiler keeps the stores
      // even when the string is freed right afterwards.
      volatile char* bytes = text.data();
      for (size_t i = 0; i < text.size(); i++) bytes[i] = 0;
    } else if (value->is_structured()) {
      // Iterating an object visits its values, not its keys, so member names are left as they are.
      for (json& element : *value) pending.push_back(&element);
    }
  }
}
