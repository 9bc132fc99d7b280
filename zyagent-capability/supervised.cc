/*
 * Serves metrics and health state over gRPC, with a plain Status-returning method behind each
 * call. The constructor runs the options on a temporary BaseOptions, fills in defaults for the
 * metrics manager and the privileges text, and keeps the results as members that Gather and State
 * read. Gather copies the registry's families and errors into the response, while State runs the
 * checker and converts its JSON details through ParseHealthDetails. The gRPC wrappers turn a
 * failed Status into UNKNOWN with its text.
 */
#include "zyagent-capability/supervised.h"

#include <google/protobuf/util/time_util.h>

#include <cstdlib>

#include "io/prometheus/client/metrics.pb.h"
#include "platform/gotext/quote.h"
#include "zyagent-capability/env.h"
#include "zyagent-capability/families.h"
#include "zyagent-capability/privileges.h"

namespace zyagent_capability {

namespace pb = google::protobuf;

namespace {

// Recurses through arrays and objects and stops at the first failure, leaving in `out` what was
// written so far. ParseHealthDetails then returns the error instead of the partial structure.
platform::Status ToValue(const nlohmann::json& j, pb::Value* out) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out->set_null_value(pb::NULL_VALUE);
      return platform::Ok();
    case nlohmann::json::value_t::boolean:
      out->set_bool_value(j.get<bool>());
      return platform::Ok();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // A protobuf Value holds numbers only as double, so integers beyond 2^53 may be rounded:
      // 9007199254740993 becomes 9007199254740992.
      out->set_number_value(j.get<double>());
      return platform::Ok();
    case nlohmann::json::value_t::string: {
      const auto& s = j.get_ref<const std::string&>();
      // Protobuf string fields must be UTF-8. Checking here gives an error that shows the text,
      // with unprintable bytes escaped by Quote.
      if (!platform::gotext::ValidUtf8(s)) {
        return platform::Fail("invalid UTF-8 in string: " + platform::gotext::Quote(s));
      }
      out->set_string_value(s);
      return platform::Ok();
    }
    case nlohmann::json::value_t::array: {
      // Taking the mutable list selects the list kind even when the loop adds nothing, so an empty
      // array stays an empty list instead of an unset Value.
      auto* list = out->mutable_list_value();
      for (const auto& e : j) {
        if (auto st = ToValue(e, list->add_values()); !st) return st;
      }
      return platform::Ok();
    }
    case nlohmann::json::value_t::object: {
      auto* fields = out->mutable_struct_value()->mutable_fields();
      for (const auto& [k, v] : j.items()) {
        if (!platform::gotext::ValidUtf8(k)) {
          return platform::Fail("invalid UTF-8 in string: " + platform::gotext::Quote(k));
        }
        if (auto st = ToValue(v, &(*fields)[k]); !st) return st;
      }
      return platform::Ok();
    }
    case nlohmann::json::value_t::binary:
      break;
  }
  return platform::Fail("invalid type: binary");
}

}  // namespace

BaseOption WithMetricsManager(std::shared_ptr<kit::v1::metrics::Manager> m) {
  return [m = std::move(m)](BaseOptions& o) { o.metrics_manager = m; };
}
// Captures the bare pointer, so the checker must outlive the service: State dereferences it on
// each call.
BaseOption WithKitHealth(kit::v1::health::Checker* checker) {
  return [checker](BaseOptions& o) { o.checker = checker; };
}
BaseOption WithPrivileges(std::function<std::string()> fn) {
  return [fn = std::move(fn)](BaseOptions& o) { o.privileges = fn; };
}

std::shared_ptr<kit::v1::metrics::Manager> DefaultMetricsManager() {
  kit::v1::metrics::Labels labels{{"agent_id", Getenv("TARVEX_AGENT_ID")},
                                  {"company_id", Getenv("TARVEX_COMPANY_ID")},
                                  {"capability", Getenv("TARVEX_CAPABILITY_NAME")},
                                  {"capability_version", Getenv("TARVEX_CAPABILITY_VERSION")}};
  return kit::v1::metrics::Manager::New(
      {kit::v1::metrics::WithServiceName(Getenv("TARVEX_CAPABILITY_NAME")),
       kit::v1::metrics::WithLabels(labels)});
}

platform::Result<pb::Struct> ParseHealthDetails(
    const std::map<std::string, nlohmann::json>& details) {
  pb::Struct out;
  for (const auto& [name, value] : details) {
    if (!platform::gotext::ValidUtf8(name)) {
      return platform::Fail("invalid UTF-8 in string: " + platform::gotext::Quote(name));
    }
    if (auto st = ToValue(value, &(*out.mutable_fields())[name]); !st) {
      return tl::unexpected(st.error());
    }
  }
  return out;
}

platform::context::Context CallContext(::grpc::ServerContext* ctx) {
  platform::context::Context base;
  auto deadline = ctx->deadline();
  platform::context::Context with_deadline = base;
  // gRPC gives time_point::max() for a call without a deadline; the context then gets none either.
  if (deadline != std::chrono::system_clock::time_point::max()) {
    // The gRPC deadline is on the system clock and the context's on the steady clock, so the time
    // left is carried over: a deadline 5 s ahead becomes steady now plus 5 s.
    auto left = deadline - std::chrono::system_clock::now();
    with_deadline = base.WithDeadline(platform::context::SteadyClock::now() +
                                      std::chrono::duration_cast<std::chrono::nanoseconds>(left))
                        .first;
  }
  auto [call, cancel] = with_deadline.WithCancel();
  // The call's cancelled flag is read once, here, before the context is handed out.
  if (ctx->IsCancelled()) cancel();
  return call;
}

BaseSupervisedService::BaseSupervisedService(const std::vector<BaseOption>& options) {
  BaseOptions o;
  // Options run in order, so of two that set the same field the later wins. A null manager or an
  // empty function counts as not given and gets the default below.
  for (const auto& opt : options) opt(o);
  metrics_ = o.metrics_manager ? o.metrics_manager : DefaultMetricsManager();
  checker_ = o.checker;
  privileges_ = o.privileges ? o.privileges : std::function<std::string()>(GetPrivileges);
}

platform::Status BaseSupervisedService::Gather(v202312::GatherMetricsResponse* response) const {
  // What the registry could not gather consistently is reported beside the families it could;
  // only a gathering that found nothing but errors fails the call.
  platform::prometheus::Gathered g = metrics_->Gatherer()->GatherAll();
  // Tested before anything is added, so a failed call leaves the response untouched. A registry
  // with neither families nor errors succeeds with an empty answer.
  if (g.families.empty() && !g.errors.empty()) {
    std::string text;
    // Joins the texts with a separator between them: "a" and "b" give "a; b".
    for (const std::string& e : g.errors) text += (text.empty() ? "" : "; ") + e;
    return platform::Fail(std::move(text));
  }
  for (const auto& f : g.families) FamilyToProto(f, response->add_metrics());
  for (auto& e : g.errors) response->add_errors(std::move(e));
  return platform::Ok();
}

::grpc::Status BaseSupervisedService::GatherMetrics(::grpc::ServerContext*,
                                                    const v202312::GatherMetricsRequest*,
                                                    v202312::GatherMetricsResponse* response) {
  if (auto st = Gather(response); !st) {
    return {::grpc::StatusCode::UNKNOWN, st.error().What()};
  }
  return ::grpc::Status::OK;
}

platform::Status BaseSupervisedService::State(const platform::context::Context& ctx,
                                              v202312::CapabilityState* state) const {
  // Without a checker the state is healthy as of now, and errors and metadata stay unset.
  if (checker_ == nullptr) {
    state->set_status(v202312::CapabilityState::HEALTH_OK);
    *state->mutable_timestamp() = pb::util::TimeUtil::GetCurrentTime();
    state->set_privileges(privileges_());
    return platform::Ok();
  }
  kit::v1::health::Result r = checker_->Run(ctx);
  auto metadata = ParseHealthDetails(r.details);
  // Returns before any field of `state` is set. A failing check is not an error here: it is
  // reported as HEALTH_FAILING in a successful answer.
  if (!metadata) return tl::unexpected(metadata.error());
  state->set_status(r.status == kit::v1::health::kOk ? v202312::CapabilityState::HEALTH_OK
                                                     : v202312::CapabilityState::HEALTH_FAILING);
  // Brings the clock's own tick to nanoseconds, the unit the protobuf conversion below takes.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(r.timestamp.time_since_epoch());
  *state->mutable_timestamp() = pb::util::TimeUtil::NanosecondsToTimestamp(ns.count());
  for (const auto& [k, v] : r.failures) (*state->mutable_errors())[k] = v;
  *state->mutable_metadata() = std::move(*metadata);
  state->set_privileges(privileges_());
  return platform::Ok();
}

::grpc::Status BaseSupervisedService::CapabilityState(::grpc::ServerContext* context,
                                                      const v202312::CapabilityStateRequest*,
                                                      v202312::CapabilityStateResponse* response) {
  if (auto st = State(CallContext(context), response->mutable_state()); !st) {
    return {::grpc::StatusCode::UNKNOWN, st.error().What()};
  }
  return ::grpc::Status::OK;
}

}  // namespace zyagent_capability
