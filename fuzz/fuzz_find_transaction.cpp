// Transaction lookup and BCD decoding on arbitrary received buffers.
#include <vector>

#include "dartline/bcd.hpp"
#include "dartline/exceptions.hpp"
#include "dartline/frame.hpp"
#include "fuzz_support.hpp"

using namespace dartline;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t code = data[0];
  // A heap copy of exactly the reply, so any read past it is caught.
  const std::vector<std::uint8_t> reply(data + 1, data + size);
  int found = -1;
  try {
    found = FindTransaction(reply, code);
  } catch (const ERangeError&) {
    fuzz::Require(reply.size() < 3);
    return 0;
  }
  fuzz::Require(found == -1 || (found >= 2 && static_cast<std::size_t>(found) + 1 < reply.size()));
  if (found >= 0) {
    fuzz::Require(reply[static_cast<std::size_t>(found)] == code);
    const std::size_t from = static_cast<std::size_t>(found) + 2;
    const std::size_t n = std::min<std::size_t>(reply.size() - from, 8);
    const std::uint64_t value = DecodeBcd(std::span(reply).subspan(from, n));
    fuzz::Require(n < 8 || value <= 16666666666666665ull);
  }
  return 0;
}
