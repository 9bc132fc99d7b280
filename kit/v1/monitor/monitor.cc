/*
 * Turns component trees into text and answers small questions about health. String draws a whole
 * tree, whereas ErrorMessage walks it to the deepest unhealthy nodes and joins them on one line.
 * Severity ranks statuses, and EffectiveProbes falls back to probes worked out from the lifecycle
 * phase. The getters at the end accept null, so callers can chain them without checks. Nothing
 * here keeps state between calls.
 */
#include "kit/v1/monitor/monitor.h"

namespace kit::v1::monitor {

namespace {

// An unknown or empty status gives null, and WriteTree then prints no marker, though it still
// prints a message.
const char* Marker(std::string_view status) {
  if (status == kHealthy) return " \u2713 healthy";
  if (status == kWarning) return " \u26a0 warning";
  if (status == kDegraded) return " \u25bc degraded";
  if (status == kCritical) return " \u2717 critical";
  if (status == kDown) return " \u2717 down";
  return nullptr;
}

// `prefix` is the indentation inherited from the ancestors. The root draws no connector and passes
// its prefix on unchanged, so its direct children start at the left edge.
void WriteTree(std::string& out, const ComponentState& node, const std::string& prefix, bool last,
               bool root) {
  out += prefix;
  if (!root) out += last ? "\u2514\u2500\u2500 " : "\u251c\u2500\u2500 ";
  out += node.name;
  if (!node.type.empty()) out += " [" + node.type + "]";
  if (node.health) {
    if (const char* marker = Marker(node.health->status)) out += marker;
    if (node.health->message && !node.health->message->empty()) {
      out += " \u2014 " + *node.health->message;
    }
  }
  out += '\n';
  std::string child_prefix = prefix;
  // Below a last child the column is blank; otherwise the bar runs on to the next sibling.
  if (!root) child_prefix += last ? "    " : "\u2502   ";
  // The last present child draws the closing connector.
  size_t last_present = node.children.size();
  // The index is tested before it is decremented, so the unsigned counter ends cleanly at 0 and an
  // empty list is not entered. For {a, null} this finds 0, and a closes the branch.
  for (size_t i = node.children.size(); i-- > 0;) {
    if (node.children[i]) {
      last_present = i;
      break;
    }
  }
  for (size_t i = 0; i < node.children.size(); ++i) {
    if (!node.children[i]) continue;
    WriteTree(out, *node.children[i], child_prefix, i == last_present, false);
  }
}

struct UnhealthyLeaf {
  std::string path;
  std::string status;
  std::string message;
};

// Returns whether anything at or below `node` was recorded.
bool CollectUnhealthyLeavesRecursive(const ComponentState& node, const std::string& prefix,
                                     std::vector<UnhealthyLeaf>& out) {
  std::string path = prefix.empty() ? node.name : prefix + "/" + node.name;
  bool below = false;
  for (const auto& child : node.children) {
    // The recursive call stands before the flag is set and does not depend on it, so siblings
    // after the first finding are still visited.
    if (child && CollectUnhealthyLeavesRecursive(*child, path, out)) below = true;
  }
  // A node is left out once something below it was recorded: with "app" critical and "app/db"
  // down, the result is db alone.
  if (below) return true;
  // An empty status does not count as unhealthy, but an unrecognised one does.
  if (node.health && !node.health->status.empty() && node.health->status != kHealthy) {
    out.push_back({path, node.health->status, node.health->message.value_or("")});
    return true;
  }
  return false;
}

Probe Failed(std::string_view name, std::string_view what) {
  return Probe{false, std::string(name) + " " + std::string(what)};
}

// Probes are listed as startup, liveness, readiness. While initializing, liveness passes and the
// other two fail; while terminating, readiness alone fails. A phase not named here, empty
// included, passes all three.
Probes DeriveProbes(std::string_view name, std::string_view phase) {
  const Probe pass{true, std::nullopt};
  if (phase == kInitializing) {
    return Probes{Failed(name, kInitializing), pass, Failed(name, kInitializing)};
  }
  if (phase == kTerminating) return Probes{pass, pass, Failed(name, kTerminating)};
  if (phase == kTerminated) {
    return Probes{pass, Failed(name, kTerminated), Failed(name, kTerminated)};
  }
  return Probes{pass, pass, pass};
}

}  // namespace

// Unknown and empty statuses give 0 and so rank below healthy.
int Severity(std::string_view status) {
  if (status == kHealthy) return 100;
  if (status == kWarning) return 200;
  if (status == kDegraded) return 300;
  if (status == kCritical) return 400;
  if (status == kDown) return 500;
  return 0;
}

Probes EffectiveProbes(const ComponentStatus* status, std::string_view name,
                       std::string_view phase) {
  // Reported probes replace the derived set as a whole; one left unset in them is not filled in
  // from the phase.
  if (status != nullptr && status->probes) return *status->probes;
  return DeriveProbes(name, phase);
}

std::string String(const ComponentState* state) {
  if (state == nullptr) return "<nil>";
  std::string out;
  WriteTree(out, *state, "", true, true);
  return out;
}

std::string ErrorMessage(const ComponentState* state) {
  if (state == nullptr) return "";
  std::vector<UnhealthyLeaf> leaves;
  CollectUnhealthyLeavesRecursive(*state, "", leaves);
  std::string out;
  const std::string root_prefix = state->name + "/";
  for (const UnhealthyLeaf& leaf : leaves) {
    if (!out.empty()) out += ", ";
    std::string_view path = leaf.path;
    // Turns "app/db" into "db". If the root itself is the finding, its path is "app" without a
    // slash, so the name stays.
    if (path.substr(0, root_prefix.size()) == root_prefix) path.remove_prefix(root_prefix.size());
    out += std::string(path) + " (" + leaf.status;
    if (!leaf.message.empty()) out += ": " + leaf.message;
    out += ")";
  }
  return out;
}

HealthStatus GetStatus(const Health* h) { return h == nullptr ? HealthStatus() : h->status; }
std::optional<std::string> GetMessage(const Health* h) {
  return h == nullptr ? std::nullopt : h->message;
}
std::optional<float> GetScore(const Health* h) { return h == nullptr ? std::nullopt : h->score; }
// A missing probe counts as not ok.
bool GetOk(const Probe* p) { return p != nullptr && p->ok; }
std::optional<std::string> GetMessage(const Probe* p) {
  return p == nullptr ? std::nullopt : p->message;
}
// The pointer refers into the argument, so it is valid while that object lives and its optional
// stays set. The same holds for GetLiveness, GetReadiness and GetHealth.
const Probe* GetStartup(const Probes* p) {
  return p == nullptr || !p->startup ? nullptr : &*p->startup;
}
const Probe* GetLiveness(const Probes* p) {
  return p == nullptr || !p->liveness ? nullptr : &*p->liveness;
}
const Probe* GetReadiness(const Probes* p) {
  return p == nullptr || !p->readiness ? nullptr : &*p->readiness;
}
const Health* GetHealth(const ComponentState* s) {
  return s == nullptr || !s->health ? nullptr : &*s->health;
}
// Unset and empty look the same to the caller here, as they do in GetLabels; GetAnnotations keeps
// them apart.
std::string GetDescription(const ComponentState* s) {
  return s == nullptr ? std::string() : s->description.value_or("");
}
Labels GetLabels(const ComponentState* s) {
  return s == nullptr ? Labels() : s->labels.value_or(Labels());
}
std::vector<std::shared_ptr<Link>> GetLinks(const ComponentState* s) {
  return s == nullptr ? std::vector<std::shared_ptr<Link>>() : s->links;
}
std::optional<Annotations> GetAnnotations(const ComponentState* s) {
  return s == nullptr ? std::nullopt : s->annotations;
}

}  // namespace kit::v1::monitor
