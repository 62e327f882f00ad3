// Any transaction list the driver can frame must come back through the reply
// check accepted and unchanged. The input's bytes become transactions end to
// end: each length byte is cut to what the input still holds.
#include <algorithm>
#include <memory>
#include <vector>

#include "dartline/exceptions.hpp"
#include "dartline/frame.hpp"
#include "dartline/ro30.hpp"
#include "fuzz_support.hpp"

using namespace dartline;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::QuietDispatcher port;
  static std::unique_ptr<ROD30> driver(GetRO30(0, 0, &port));
  if (size < 4) return 0;  // two or more transaction bytes make a DATA frame
  const std::uint8_t pump = static_cast<std::uint8_t>(1 + data[0] % 32);
  std::uint8_t seq = data[1] % 16;
  std::vector<std::uint8_t> transactions(data + 2, data + std::min<std::size_t>(size, 257));
  for (std::size_t p = 0; p < transactions.size();) {
    if (p + 1 == transactions.size()) {  // a lone TRANS byte: no room for its length
      transactions.pop_back();
      break;
    }
    const std::size_t room = transactions.size() - p - 2;
    transactions[p + 1] =
        static_cast<std::uint8_t>(std::min<std::size_t>(transactions[p + 1], room));
    p += 2u + transactions[p + 1];
  }

  FrameBuffer frame;
  std::uint8_t length = 0;
  const std::uint8_t seqBefore = seq;
  try {
    length = BuildFrame(pump, seq, transactions, frame);
  } catch (const ERangeError&) {
    fuzz::Require(seq == seqBefore);
    fuzz::Require(DataFrameLength(transactions) > 253);
    return 0;
  }
  fuzz::Require(seq == (seqBefore + 1) % 16);

  // Deliver it as a dispatcher would: exactly the frame, plus one spare byte.
  std::vector<std::uint8_t> rx(frame.begin(), frame.begin() + length);
  rx.push_back(0);
  auto count = length;
  driver->AwaitedAddress[1] = frame[0];
  fuzz::Require(driver->CheckReply(1, rx.data(), static_cast<int>(rx.size()) - 1, count, 0));
  fuzz::Require(count == transactions.size() + 6);
  fuzz::Require(std::equal(transactions.begin(), transactions.end(), rx.begin() + 2));
  fuzz::Require(rx[1] == 0x30 + seqBefore);
  return 0;
}
