// The options that say how to reach the broker, shared by the commands that
// speak MQTT. The password is read from a file or the environment, never
// from the command line, where any user could see it.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "mqtt_client.hpp"

namespace dartline::tools {

struct BrokerOptions {
  std::string broker = "127.0.0.1:1883";  // HOST[:PORT]
  std::string passwordFile;
  uplink::BrokerSettings settings;
};

void AddBrokerOptions(CLI::App& cmd, BrokerOptions& o, const std::string& defaultClientId);

// The settings with host, port and password filled in; throws a usage error.
uplink::BrokerSettings ResolveBroker(const BrokerOptions& o);

// A secret from `file` when one is named (`option` names it in the usage
// error), else from the environment variable `env`, else "".
std::string ReadSecret(const std::string& file, const std::string& option, const char* env);

}  // namespace dartline::tools
