// Captured line bytes in words: frames, who sent them, their transactions.
//
// SplitStream cuts a byte stream at every unstuffed 0xFA and finds the frame
// at the end of each piece; bytes in front of it (noise, a cut reply) are
// reported as stray bytes, not dropped silently. DescribeFrame and
// DescribeTransaction turn the results into text for the command and the
// trace.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dartline/dart_codes.hpp"

namespace dartline::tools {

using Bytes = std::vector<std::uint8_t>;

enum class Sender { Unknown, Host, Pump };

enum class FrameKind { Poll, Data, Ack, Nak, Eot, AckPoll, Unknown };

struct Transaction {
  std::uint8_t code = 0;
  Bytes data;               // the LNG data bytes that are present
  std::uint8_t length = 0;  // the LNG byte
  bool cut = false;         // LNG runs past the end of the transactions
};

struct Frame {
  Bytes wire;       // as on the line, stuffing included
  Bytes unstuffed;  // DLE before 0xFA removed
  std::uint8_t address = 0;
  std::uint8_t control = 0;
  FrameKind kind = FrameKind::Unknown;
  std::uint8_t tx = 0;  // low nibble of the control byte
  Sender sender = Sender::Unknown;
  // Data frames only:
  bool data = false;
  std::uint16_t crcReceived = 0;
  std::uint16_t crcComputed = 0;
  bool crcGood = false;
  int stuffing = 0;  // DLE bytes removed
  std::vector<Transaction> transactions;

  int pump() const { return address - kAddressBase; }
};

struct Piece {
  enum class Kind { Frame, Stray, Incomplete } kind = Kind::Stray;
  std::size_t offset = 0;  // of the first byte in the stream
  Bytes bytes;             // stray or incomplete bytes (empty for a frame)
  Frame frame;             // for Kind::Frame
};

// Parses one frame that ends with an unstuffed 0xFA. False when the bytes are
// no frame (wrong address, unknown control byte, no ETX, too short).
bool ParseFrame(std::span<const std::uint8_t> wire, Frame& frame);

// Cuts a stream into frames and stray bytes. `sender` Host or Pump labels every
// frame so; Unknown infers it: a POLL is the host's, EOT and NAK the pump's,
// a frame to the address the host just polled or sent data to is its answer,
// and anything else is the host's.
std::vector<Piece> SplitStream(std::span<const std::uint8_t> bytes,
                               Sender sender = Sender::Unknown);

const char* SenderName(Sender sender);
std::string Hex(std::span<const std::uint8_t> bytes);
// "pump 3 (0x52), DATA TX#5, CRC 0x1234 good, 1 DLE" and the like.
std::string DescribeFrame(const Frame& frame);
// "CD1 command 0x06 authorize", "DC2 volume 12.34, amount 56.78", ...
std::string DescribeTransaction(const Transaction& t, Sender sender);
// A whole decode: one block of lines per piece and a summary line.
std::vector<std::string> DescribeStream(std::span<const std::uint8_t> bytes,
                                        Sender sender = Sender::Unknown);

}  // namespace dartline::tools
