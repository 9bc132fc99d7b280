// Start-up checks of the settled flag values: environment overrides, capability overrides,
// region defaults, derived values and validation, in a fixed order. Each check that fails gives
// a StartupError with the exit code the process ends with.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "cmd/zyproxy/config.h"
#include "cmd/zyproxy/env.h"
#include "pkg/util/log_sink.h"
#include "platform/result/result.h"

namespace cmd::zyproxy {

// Exit codes of the process.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitConfig = 10;
inline constexpr int kExitLowTraffic = 50;
inline constexpr int kExitSignaledDuringStartup = 51;
inline constexpr int kExitStoppedByProxy = 60;
inline constexpr int kExitAddressInUse = 70;
inline constexpr int kExitProxyReturned = 90;
inline constexpr int kExitUpgraded = 95;
inline constexpr int kExitCredentials = 100;

// A start-up failure: the message to log and print, and the exit code.
struct StartupError {
  int code;
  std::string message;
  bool operator==(const StartupError&) const = default;
};

inline constexpr char kMissingCredentials[] =
    "-api_email and -api_token flags now required. You can also set a TARVEX_API_TOKEN env var";

// What validation needs from outside, each replaceable in tests.
struct ValidationDeps {
  Env* env = nullptr;
  // True when the file exists (the debug switch file "tmp/<client id>").
  std::function<bool(const std::string& path)> file_exists;
  // The proxy's own client id from the web API (proxy mode).
  std::function<platform::Result<std::string>(const Config& c)> fetch_proxy_client_id;
  // The internal-network list after the DNS-tagging set-up (proxy mode with -dns).
  std::function<platform::Result<std::string>(const Config& c)> ensure_tagging;
};

// Capability mode: the agent's variables replace the credentials, the proxy and the region, and
// log shipping is off. Each assignment is made even when the variable is empty.
void SetFlagsFromEnv(Config& c, const Env& env);

// Region defaults of -region (compared upper-cased), then the "Using %q region" line.
void FixupRegion(Config& c, util::LogSink& log);

// Runs every step in order on `c`. Stops at the first failure.
std::optional<StartupError> SetOrValidateFlagVars(Config& c, bool capability, util::LogSink& log,
                                                  const ValidationDeps& deps);

}  // namespace cmd::zyproxy
