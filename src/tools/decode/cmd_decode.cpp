// dartline decode: captured bytes in words.
#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

#include "cli_error.hpp"
#include "command.hpp"
#include "decode/decode.hpp"
#include "decode/hex_input.hpp"

namespace dartline::tools {
namespace {

struct DecodeOptions {
  std::vector<std::string> hex;
  std::string file;
  bool raw = false;
  std::string from = "auto";
};

std::string ReadAll(const std::string& path) {
  if (path == "-") return {std::istreambuf_iterator<char>(std::cin), {}};
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CliError(kExitFailure, fmt::format("cannot read {}", path));
  return {std::istreambuf_iterator<char>(in), {}};
}

int Decode(const DecodeOptions& o) {
  Bytes bytes;
  if (!o.hex.empty()) {
    std::string joined;
    for (const auto& h : o.hex) joined += h + " ";
    auto parsed = ParseHex(joined);
    if (!parsed.error.empty()) throw CliError(kExitUsage, parsed.error);
    bytes = std::move(parsed.bytes);
  } else {
    const std::string text = ReadAll(o.file.empty() ? "-" : o.file);
    if (o.raw) {
      bytes.assign(text.begin(), text.end());
    } else {
      auto parsed = ParseHex(text);
      if (!parsed.error.empty()) throw CliError(kExitUsage, parsed.error);
      bytes = std::move(parsed.bytes);
    }
  }
  const Sender sender = o.from == "host"   ? Sender::Host
                        : o.from == "pump" ? Sender::Pump
                                           : Sender::Unknown;
  for (const std::string& line : DescribeStream(bytes, sender)) fmt::print("{}\n", line);
  return 0;
}

}  // namespace

void AddDecodeCommand(CLI::App& app, Program& program) {
  auto options = std::make_shared<DecodeOptions>();
  auto* cmd = app.add_subcommand("decode", "turn captured line bytes into frames and transactions");
  auto* hex = cmd->add_option("hex", options->hex,
                              "bytes in hex (\"50 20 FA\", \"5020FA\", \"0x50,0x20\")");
  auto* file = cmd->add_option("--file", options->file,
                               "read the bytes from a file (\"-\": standard input); hex text, "
                               "\"#\" starts a comment");
  hex->excludes(file);
  cmd->add_flag("--raw", options->raw, "the file holds the bytes themselves, not hex text")
      ->needs(file);
  cmd->add_option("--from", options->from,
                  "who sent the frames: host, pump, or auto (inferred from the exchange)")
      ->check(CLI::IsMember({"auto", "host", "pump"}))
      ->capture_default_str();
  AddTraceOption(*cmd, program.line);
  cmd->footer("Without bytes or --file, hex text is read from standard input.");
  cmd->callback([options, &program] { program.run = [options] { return Decode(*options); }; });
}

}  // namespace dartline::tools
