#include "decode/hex_input.hpp"

#include <cctype>

#include <fmt/format.h>

namespace dartline::tools {
namespace {

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSeparator(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == ':' || c == ';';
}

}  // namespace

HexParse ParseHex(std::string_view text) {
  HexParse out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (IsSeparator(text[i])) {
      ++i;
      continue;
    }
    if (text[i] == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !IsSeparator(text[end]) && text[end] != '#') ++end;
    std::string_view token = text.substr(i, end - i);
    if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X'))
      token.remove_prefix(2);
    if (token.size() % 2 != 0) {
      out.error = fmt::format("odd number of hex digits in \"{}\"", text.substr(i, end - i));
      return out;
    }
    for (std::size_t k = 0; k < token.size(); k += 2) {
      const int hi = Nibble(token[k]), lo = Nibble(token[k + 1]);
      if (hi < 0 || lo < 0) {
        out.error = fmt::format("not a hex byte: \"{}\"", text.substr(i, end - i));
        return out;
      }
      out.bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    i = end;
  }
  return out;
}

}  // namespace dartline::tools
