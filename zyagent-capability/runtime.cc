/*
 * Collects the process's command line, environment and effective capabilities into one message
 * that lives as long as the process. InitRuntimeConfig copies main's arrays and passes them to
 * BuildRuntimeConfig, which writes into the shared snapshot under a once flag. Readers get a
 * reference with no lock, so the init call must finish before other threads read.
 */
#include "zyagent-capability/runtime.h"

#include <algorithm>
#include <mutex>

#include "tarvex/zyagent/v202312/supervised.pb.h"
#include "zyagent-capability/privileges.h"

namespace zyagent_capability {

namespace gen = ::tarvex::zyagent::v202312;

namespace {

std::string Lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::once_flag init_once;

// Allocated once and never freed, so references stay valid even while static objects are destroyed
// at exit.
gen::RuntimeConfig& Snapshot() {
  static gen::RuntimeConfig* config = new gen::RuntimeConfig;
  return *config;
}

}  // namespace

void BuildRuntimeConfig(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        std::vector<std::string> linux_capabilities, gen::RuntimeConfig* out) {
  out->Clear();
  if (!argv.empty()) {
    out->set_binary(argv[0]);
    for (size_t i = 1; i < argv.size(); ++i) out->add_args(argv[i]);
  }
  struct Entry {
    std::string key;
    std::string name;
    std::string value;
  };
  std::vector<Entry> entries;
  for (const std::string& e : env) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string name = e.substr(0, eq);
    // Braced initializers run left to right, so Lower reads the name before it is moved.
    entries.push_back({Lower(name), std::move(name), e.substr(eq + 1)});
  }
  // Stability keeps "path" before "PATH" if the environment listed them so.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.key < b.key; });
  for (Entry& e : entries) {
    gen::RuntimeConfig::EnvVar* v = out->add_env();
    v->set_name(std::move(e.name));
    v->set_value(std::move(e.value));
  }
  for (std::string& c : linux_capabilities) out->add_linux_capabilities(std::move(c));
}

void InitRuntimeConfig(int argc, char** argv, char** envp) {
  std::call_once(init_once, [&] {
    std::vector<std::string> args;
    for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) args.push_back(argv[i]);
    std::vector<std::string> env;
    for (char** e = envp; e != nullptr && *e != nullptr; ++e) env.push_back(*e);
    BuildRuntimeConfig(args, env, GetEffectivePrivileges(), &Snapshot());
  });
}

const gen::RuntimeConfig& InitialRuntimeConfig() { return Snapshot(); }

}  // namespace zyagent_capability
