// tagctl: the tagging service client from the command line, for the tests against the stand-in.
//
//   tagctl send --url URL [--desired-size N] [--sender name,instance,host] < batch.json
//       Uploads the batch (a TagBatchPart in its JSON keys: "guid", "replace_all", "complete",
//       "ttl_minutes", "upserts" with "value" and "criteria", "deletes", "sender") and prints the
//       result text; on failure the error text goes to standard error and the exit code is 1.
//   tagctl ensure --api ROOT name=Display ...
//       Makes sure the dimensions exist and prints how many it created.
//   tagctl criteria normalize|validate [--populator]|hash|update < input.json
//       The criteria library on one criteria object in its JSON keys: normalize prints the
//       normalised criteria; validate prints {"ok":..,"errors":{..}}; hash prints
//       {"hash":..,"criteria":..}; update reads {"criteria":{..},"fields":{..}} and prints
//       {"ok":..,"errors":{..},"criteria":..}.
//   tagctl criteria ranges asn|port|vlan|protocol|flex32|flex64 < list.json
//       Parses a JSON list (texts; numbers for protocol) and prints {"ranges":[[start,end],..]}
//       in input order (protocol: the kept values) with "message" (the list parsers' sink) or
//       "error" (the flexible builders; "ranges" null on failure).
//
// The account comes from TARVEX_API_EMAIL and TARVEX_API_TOKEN. SIGINT or SIGTERM cancels the
// exchange in flight.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "pellum/client.h"
#include "pellum/criteria.h"
#include "pellum/ranges.h"
#include "pellum/tagging.h"
#include "pellum/tagging_json.h"
#include "pkg/common/tx/http/http.h"
#include "platform/gotext/strings.h"
#include "platform/result/result.h"

namespace {

using Json = nlohmann::json;

// Returns the exit code 2, so a caller can end with `return Usage()`. Bad arguments and unreadable
// input share that code; 1 is kept for an exchange with the service that failed.
int Usage() {
  std::cerr << "usage: tagctl send --url URL [--desired-size N] [--sender s,i,h] < batch.json\n"
               "       tagctl ensure --api ROOT name=Display ...\n"
               "       tagctl criteria normalize|validate [--populator]|hash|update < in.json\n"
               "       tagctl criteria ranges asn|port|vlan|protocol|flex32|flex64 < list.json\n";
  return 2;
}

// An unset variable reads as empty text, because a std::string must not be built from a null
// pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// One element that is not text fails the whole list; `key` serves only to name the list in the
// error.
platform::Result<std::vector<std::string>> TextList(const Json& j, const std::string& key) {
  if (!j.is_array()) return platform::Fail(key + ": not a list");
  std::vector<std::string> out;
  for (const Json& v : j) {
    if (!v.is_string()) return platform::Fail(key + ": not a list of text");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Driven by the library's field table, which pairs each JSON key with a pointer to a member of
// TagCriteria. An unknown key is an error, so a misspelt field in a test's input can't pass
// unnoticed. Keys that are absent leave their members at their defaults.
platform::Result<pellum::TagCriteria> ReadCriteria(const Json& j) {
  if (!j.is_object()) return platform::Fail("criteria: not an object");
  pellum::TagCriteria c;
  for (const auto& item : j.items()) {
    const std::string& key = item.key();
    const Json& value = item.value();
    const pellum::CriteriaField* field = nullptr;
    // Bound by reference because `field` keeps the address of the table entry after the loop.
    for (const auto& f : pellum::kTagCriteriaFields) {
      if (f.key == key) field = &f;
    }
    if (field == nullptr) return platform::Fail("criteria: unknown key " + key);
    platform::Status st = platform::Ok();
    // The visitor is compiled once for each member type in the table, and `if constexpr` picks the
    // conversion that fits the type. It can't return an error from ReadCriteria itself, so it
    // leaves one in `st`.
    std::visit(
        [&](auto member) {
          auto& dst = c.*member;
          using V = std::decay_t<decltype(dst)>;
          // Caught here and not further out, so that the message can name the key whose value has
          // the wrong type.
          try {
            if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, uint32_t>) {
              dst = value.get<V>();
            } else if constexpr (std::is_same_v<V, pellum::List<std::string>>) {
              auto l = TextList(value, key);
              if (l)
                dst = std::move(*l);
              else
                st = tl::unexpected(l.error());
            } else if constexpr (std::is_same_v<V, pellum::List<uint32_t>>) {
              dst = value.get<std::vector<uint32_t>>();
            } else {
              // What remains are the lists of action and value pairs. The emplace makes the list
              // present even when the input is [], which differs from a key that was left out.
              dst.emplace();
              for (const Json& m : value) {
                dst->push_back(
                    {m.at("action").get<std::string>(), m.at("value").get<std::string>()});
              }
            }
          } catch (const Json::exception& e) {
            st = platform::Fail(key + ": " + e.what());
          }
        },
        field->member);
    if (!st) return tl::unexpected(st.error());
  }
  return c;
}

// JSON exceptions from parsing, from a missing required key or from a wrong type all end in the
// one handler below and come back as a "batch: " error.
platform::Result<pellum::TagBatchPart> ReadBatch(const std::string& text) {
  try {
    const Json j = Json::parse(text);
    pellum::TagBatchPart b;
    // value() falls back to the default only for a missing key; a key with a value of the wrong
    // type still throws.
    b.BatchGUID = j.value("guid", "");
    b.ReplaceAll = j.value("replace_all", false);
    b.IsComplete = j.value("complete", false);
    b.TTLMinutes = j.value("ttl_minutes", 0u);
    if (j.contains("sender")) {
      const Json& s = j["sender"];
      b.Sender = {s.value("service_name", ""), s.value("service_instance", ""),
                  s.value("host_name", "")};
    }
    // A null counts as absent and leaves Upserts unset, while [] gives a list that is present and
    // empty. Criteria and Deletes follow the same rule.
    if (j.contains("upserts") && !j["upserts"].is_null()) {
      b.Upserts.emplace();
      for (const Json& u : j["upserts"]) {
        pellum::TagUpsert up;
        up.Value = u.at("value").get<std::string>();
        if (u.contains("criteria") && !u["criteria"].is_null()) {
          up.Criteria.emplace();
          for (const Json& c : u["criteria"]) {
            auto criteria = ReadCriteria(c);
            // Errors from ReadCriteria are results and not exceptions, so they go out without the
            // "batch: " prefix.
            if (!criteria) return tl::unexpected(criteria.error());
            up.Criteria->push_back(std::move(*criteria));
          }
        }
        b.Upserts->push_back(std::move(up));
      }
    }
    if (j.contains("deletes") && !j["deletes"].is_null()) {
      b.Deletes.emplace();
      for (const Json& d : j["deletes"]) b.Deletes->push_back({d.at("value").get<std::string>()});
    }
    return b;
  } catch (const Json::exception& e) {
    return platform::Fail(std::string("batch: ") + e.what());
  }
}

// Turns SIGINT and SIGTERM into a stop request while it lives. The signals must be blocked in
// every thread, which main does before any starts.
class SignalStop {
 public:
  // The captured stop_source is a copy, but copies share one stop state, so a request made here
  // reaches the tokens main hands out. The lambda is mutable because request_stop is not a const
  // call.
  explicit SignalStop(std::stop_source source)
      : thread_([source](std::stop_token done) mutable {
          sigset_t set;
          sigemptyset(&set);
          sigaddset(&set, SIGINT);
          sigaddset(&set, SIGTERM);
          // The wait ends every 50 ms to look at `done`, which bounds how long the destructor's
          // join can take.
          const timespec tick{0, 50'000'000};
          while (!done.stop_requested()) {
            // The call returns the signal's number, or -1 when the tick runs out. The loop goes on
            // after a signal, and asking for a stop again changes nothing.
            if (sigtimedwait(&set, nullptr, &tick) > 0) source.request_stop();
          }
        }) {}

 private:
  // Its destructor requests the stop that ends the loop and then joins, so no explicit destructor
  // is needed.
  std::jthread thread_;
};

// Checks the arguments, reads the batch from stdin and uploads it. Returns 2 for bad usage or an
// unreadable batch, 1 for a failed upload and 0 otherwise.
int Send(const std::vector<std::string>& args, std::stop_token stop) {
  std::string url;
  int64_t desired = 0;
  std::vector<std::string> sender;
  for (size_t i = 0; i < args.size(); ++i) {
    // Every option takes a value, so an option standing last is a usage error, and the `++i` in
    // the branches below stays in range.
    if (i + 1 >= args.size()) return Usage();
    if (args[i] == "--url") {
      url = args[++i];
    } else if (args[i] == "--desired-size") {
      char* end = nullptr;
      desired = std::strtoll(args[++i].c_str(), &end, 10);
      // "10k" fails because parsing stops at the k, and empty text fails as 0. A number too big
      // for strtoll comes back as the largest value and fails the upper bound of 1073741824.
      if (*end != '\0' || desired <= 0 || desired > (int64_t{1} << 30)) return Usage();
    } else if (args[i] == "--sender") {
      sender = platform::gotext::Split(args[++i], ',');
      if (sender.size() != 3) return Usage();
    } else {
      return Usage();
    }
  }
  if (url.empty()) return Usage();
  // Read only after the arguments have passed, so a usage error does not wait for input.
  std::string input(std::istreambuf_iterator<char>(std::cin), {});
  auto batch = ReadBatch(input);
  if (!batch) {
    std::cerr << batch.error().What() << "\n";
    return 2;
  }
  auto client = pellum::NewPellum(
      common::tx::http::USER_AGENT_BASE() + ": /api/internal/batch/customdimensions",
      Env("TARVEX_API_EMAIL"), Env("TARVEX_API_TOKEN"));
  // 0 stands for "not given" and leaves the client's own size in place.
  if (desired > 0) client->OutgoingRequestSize = desired;
  if (!sender.empty()) client->SetSenderInfo(sender[0], sender[1], sender[2]);
  auto [result, error] = client->SendBatch(stop, url, *batch);
  // The result and the error are independent: a send that failed may still have a result, and it
  // is printed before the error.
  if (result) std::cout << result->String() << "\n";
  if (!error) {
    std::cerr << error.error().What() << "\n";
    return 1;
  }
  return 0;
}

// Collects the name=Display pairs and asks the client to create the dimensions that do not exist
// yet.
int Ensure(const std::vector<std::string>& args, std::stop_token stop) {
  std::string api;
  std::map<std::string, std::string> required;
  for (size_t i = 0; i < args.size(); ++i) {
    // An --api without a value falls through to the pair check, has no '=' and so ends in the
    // usage text.
    if (args[i] == "--api" && i + 1 < args.size()) {
      api = args[++i];
      continue;
    }
    // Split at the first '=', so a display name may contain one: a=b=c gives the name a and the
    // display b=c. When a name is repeated, the last one wins.
    const auto eq = args[i].find('=');
    if (eq == std::string::npos) return Usage();
    required[args[i].substr(0, eq)] = args[i].substr(eq + 1);
  }
  if (api.empty()) return Usage();
  auto client = pellum::NewPellum(
      common::tx::http::USER_AGENT_BASE() + ": /api/internal/batch/customdimensions",
      Env("TARVEX_API_EMAIL"), Env("TARVEX_API_TOKEN"));
  auto out = client->EnsureDimensions(stop, api, required);
  // Printed before the error is looked at, so the count is shown for a run that failed partway
  // too.
  std::cout << out.created << "\n";
  if (!out.error) {
    std::cerr << out.error.error().What() << "\n";
    return 1;
  }
  return 0;
}

// Goes through the library's own marshalling, so the tests see the keys and values that it writes.
Json CriteriaJson(const pellum::TagCriteria& c) { return Json::parse(pellum::MarshalJSON(c)); }

// A template because the parsers return lists of different range types; all it needs are Start and
// End.
template <typename Ranges>
Json RangePairs(const Ranges& ranges) {
  Json out = Json::array();
  for (const auto& r : ranges) out.push_back({r.Start, r.End});
  return out;
}

// Protocols come as numbers and the other kinds as text. A protocol list of the wrong type throws
// a JSON exception, which Criteria catches, while a bad text list comes back as an error.
platform::Result<Json> Ranges(const std::string& kind, const Json& in) {
  if (kind == "protocol") {
    std::string msg;
    auto kept = pellum::ParseProtocols(in.get<std::vector<uint32_t>>(), &msg);
    return Json{{"ranges", kept}, {"message", msg}};
  }
  auto texts = TextList(in, "ranges");
  if (!texts) return tl::unexpected(texts.error());
  std::string msg;
  if (kind == "asn")
    return Json{{"ranges", RangePairs(pellum::ParseASNs(*texts, &msg))}, {"message", msg}};
  if (kind == "port")
    return Json{{"ranges", RangePairs(pellum::ParsePorts(*texts, &msg))}, {"message", msg}};
  if (kind == "vlan")
    return Json{{"ranges", RangePairs(pellum::ParseVLans(*texts, &msg))}, {"message", msg}};
  // The flexible builders return a list that may be absent and an error text. Both go into the
  // JSON, so a failed build still exits with 0 and the test reads the reason from "error".
  auto flex = [](const auto& built) {
    const auto& [list, error] = built;
    return Json{{"ranges", list ? RangePairs(*list) : Json()}, {"error", error}};
  };
  if (kind == "flex32") return flex(pellum::NewFlexUint32RangesFromStrings(*texts));
  if (kind == "flex64") return flex(pellum::NewFlexUint64RangesFromStrings(*texts));
  return platform::Fail("unknown range kind " + kind);
}

// Runs one operation on the JSON read from stdin and prints one JSON line. Input that can't be
// read gives 2; a verdict of the library, good or bad, is output and gives 0.
int Criteria(const std::vector<std::string>& args) {
  if (args.empty()) return Usage();
  const std::string& op = args[0];
  const bool populator = args.size() == 2 && args[1] == "--populator";
  // The || is evaluated before the ?:, so two arguments are wanted for `ranges` and for `validate
  // --populator`, and one for the rest. `hash --populator` thus has one too many, and args[1]
  // below is known to exist.
  const size_t want = op == "ranges" || (op == "validate" && populator) ? 2 : 1;
  if (args.size() != want) return Usage();
  const std::string input(std::istreambuf_iterator<char>(std::cin), {});
  Json out;
  try {
    const Json in = Json::parse(input);
    if (op == "ranges") {
      auto r = Ranges(args[1], in);
      if (!r) {
        std::cerr << r.error().What() << "\n";
        return 2;
      }
      out = std::move(*r);
    } else {
      const bool update = op == "update";
      // For update the criteria sit one level down, beside "fields"; the other operations take the
      // whole input as the criteria.
      auto c = ReadCriteria(update ? in.at("criteria") : in);
      if (!c) {
        std::cerr << c.error().What() << "\n";
        return 2;
      }
      if (op == "normalize") {
        pellum::Normalize(*c);
        out = CriteriaJson(*c);
      } else if (op == "validate") {
        auto [ok, errors] = pellum::Validate(*c, populator);
        out = {{"ok", ok}, {"errors", errors}};
      } else if (op == "hash") {
        std::string hash = pellum::GenerateHash(*c);
        // Marshalled after the hash call, so the output shows the criteria as that call left them.
        out = {{"hash", hash}, {"criteria", CriteriaJson(*c)}};
      } else if (update) {
        auto [ok, errors] = pellum::UpdateFromUserJSON(*c, in.at("fields").get<Json::object_t>());
        // The criteria are printed whether or not the update was accepted, so a test can see what
        // a refused update did to them.
        out = {{"ok", ok}, {"errors", errors}, {"criteria", CriteriaJson(*c)}};
      } else {
        return Usage();
      }
    }
  } catch (const Json::exception& e) {
    std::cerr << "criteria: " << e.what() << "\n";
    return 2;
  }
  std::cout << out.dump() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads inherit the mask of the thread that starts them, so this must come before SignalStop
  // or a client starts one. Otherwise a signal could reach an unblocked thread and end the process
  // before sigtimedwait sees it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  std::stop_source stop;
  // Lives until main returns, so it covers the whole command; it shares its stop state with
  // `stop`.
  SignalStop signals(stop);
  if (command == "send") return Send(args, stop.get_token());
  if (command == "ensure") return Ensure(args, stop.get_token());
  if (command == "criteria") return Criteria(args);
  return Usage();
}
