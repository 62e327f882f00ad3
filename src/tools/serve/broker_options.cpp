/*
 * Declares the broker options and, once they are parsed, turns them into the settings a client
 * connects with. File names are checked for existence while parsing; rules that join several
 * options, such as a certificate with its key, wait for ResolveBroker, which throws at the first
 * one broken.
 */
#include "serve/broker_options.hpp"

#include <cstdlib>

#include "broker_address.hpp"
#include "cli_error.hpp"

namespace dartline::tools {

void AddBrokerOptions(CLI::App& cmd, BrokerOptions& o, const std::string& defaultClientId) {
  // Set before the options are declared, since capture_default_str takes the value held at that
  // moment as the default in the help.
  o.settings.clientId = defaultClientId;
  auto* g = cmd.add_option_group("Broker");
  g->add_option("--broker", o.broker, "the MQTT broker, HOST[:PORT]")->capture_default_str();
  g->add_option("--client-id", o.settings.clientId,
                "client id: the broker keeps this session's messages under it")
      ->capture_default_str();
  g->add_option("--username", o.settings.username, "user name on the broker");
  g->add_option("--password-file", o.passwordFile,
                "file holding the password (else $DARTLINE_MQTT_PASSWORD)")
      ->check(CLI::ExistingFile);
  g->add_option("--ca-file", o.settings.caFile, "CA certificate: connect with TLS")
      ->check(CLI::ExistingFile);
  g->add_option("--cert", o.settings.certFile, "client certificate (with --ca-file and --key)")
      ->check(CLI::ExistingFile);
  g->add_option("--key", o.settings.keyFile, "client certificate's key")->check(CLI::ExistingFile);
}

uplink::BrokerSettings ResolveBroker(const BrokerOptions& o) {
  uplink::BrokerSettings s = o.settings;
  // The second argument is the port for an address without one: 1883 for plain MQTT, 8883 when a
  // CA file asks for TLS.
  const auto address = uplink::ParseBrokerAddress(o.broker, s.caFile.empty() ? 1883 : 8883);
  if (!address)
    throw CliError(kExitUsage,
                   "--broker takes HOST or HOST:PORT (port 1..65535), not \"" + o.broker + "\"");
  s.host = address->host;
  s.port = address->port;
  if (s.clientId.empty()) throw CliError(kExitUsage, "--client-id must not be empty");
  // True when exactly one of the two is given.
  if (s.certFile.empty() != s.keyFile.empty())
    throw CliError(kExitUsage, "--cert and --key go together");
  if (!s.certFile.empty() && s.caFile.empty())
    throw CliError(kExitUsage, "a client certificate needs TLS: give --ca-file");
  s.password = ReadSecret(o.passwordFile, "--password-file", "DARTLINE_MQTT_PASSWORD");
  if (!s.password.empty() && s.username.empty())
    throw CliError(kExitUsage, "a password needs --username");
  return s;
}

// A named file decides alone: if reading it fails, that is a usage error and the environment is
// not tried.
std::string ReadSecret(const std::string& file, const std::string& option, const char* env) {
  if (!file.empty()) {
    try {
      return uplink::ReadPasswordFile(file);
    } catch (const std::runtime_error& e) {
      throw CliError(kExitUsage, option + ": " + e.what());
    }
  }
  const char* value = std::getenv(env);
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  return value ? value : "";
}

}  // namespace dartline::tools
