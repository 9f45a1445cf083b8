// A minimal JSON reader for the vector files: objects, arrays, strings
// without escapes beyond \" and \\, integers, true and false.
#pragma once

#include <cctype>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace json {

// Parses JSON text by recursive descent into a tree of Value nodes, which callers walk with the
// subscript operators. Reader keeps the text and one cursor, and each nested parse() leaves the
// cursor just past the value it read, so the enclosing object or array continues from there.
// Errors surface as exceptions, and text that ends inside a string, object or array throws
// std::out_of_range from at().
struct Value {
  // Tells which member below was filled; the others keep their defaults.
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool boolean = false;
  uint64_t number = 0;  // the magnitude
  bool negative = false;
  std::string text;
  std::vector<Value> items;
  std::map<std::string, Value> fields;

  // Throws for a value that is not an object too, since its fields are empty; has() asks without
  // throwing.
  const Value& operator[](const std::string& key) const {
    const auto it = fields.find(key);
    if (it == fields.end()) throw std::runtime_error("missing key " + key);
    return it->second;
  }
  const Value& operator[](size_t i) const { return items.at(i); }
  // Counts array items only; an object gives 0.
  size_t size() const { return items.size(); }
  bool has(const std::string& key) const { return fields.count(key) != 0; }
};

class Reader {
 public:
  explicit Reader(std::string text) : s_(std::move(text)) {}

  Value parse() {
    skip();
    Value v;
    const char c = s_.at(i_);
    if (c == '{') {
      v.kind = Value::Object;
      ++i_;
      for (skip(); s_.at(i_) != '}'; skip()) {
        const std::string key = parse().text;
        skip();
        expect(':');
        // A repeated key keeps its last value.
        v.fields[key] = parse();
        skip();
        if (s_.at(i_) == ',') ++i_;
      }
      ++i_;
    } else if (c == '[') {
      v.kind = Value::Array;
      ++i_;
      for (skip(); s_.at(i_) != ']'; skip()) {
        v.items.push_back(parse());
        skip();
        if (s_.at(i_) == ',') ++i_;
      }
      ++i_;
    } else if (c == '"') {
      v.kind = Value::String;
      // A backslash is dropped and the character after it taken as it is, so an escaped quote does
      // not end the string.
      for (++i_; s_.at(i_) != '"'; ++i_) v.text += s_[i_] == '\\' ? s_.at(++i_) : s_[i_];
      ++i_;
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') {
      v.kind = Value::Number;
      // The sign is kept apart from the magnitude: -5 gives negative = true and number = 5.
      v.negative = c == '-';
      if (v.negative) ++i_;
      while (std::isdigit(static_cast<unsigned char>(s_.at(i_)))) v.number = v.number * 10 + uint64_t(s_[i_++] - '0');
    } else if (s_.compare(i_, 4, "true") == 0 || s_.compare(i_, 5, "false") == 0) {
      v.kind = Value::Bool;
      v.boolean = c == 't';
      i_ += v.boolean ? 4 : 5;
    } else if (s_.compare(i_, 4, "null") == 0) {
      // Only the cursor moves, as kind is Null by default.
      i_ += 4;
    } else {
      throw std::runtime_error("unexpected character in JSON at " + std::to_string(i_));
    }
    return v;
  }

 private:
  // Stops quietly at the end of the text; the at() that follows in the callers is what throws
  // there.
  void skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  void expect(char c) {
    if (s_.at(i_) != c) throw std::runtime_error(std::string("expected ") + c);
    ++i_;
  }
  std::string s_;
  size_t i_ = 0;
};

inline Value read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  return Reader(text.str()).parse();
}

}  // namespace json
