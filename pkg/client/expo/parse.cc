// Reading request bodies: delimited MetricFamily messages or the text format.
#include <charconv>
#include <cmath>
#include <limits>

#include "pkg/client/expo/expo.h"
#include "platform/expfmt/text_parse.h"
#include "platform/mime/mime.h"

namespace client::expo {

namespace {

// Queues a family without waiting: one that does not fit, in the budget or in the queue, is
// dropped and counted.
platform::Status Queue(FamilyQueue& out, MetricFamily&& family, platform::ByteBudget* budget,
                       Tally* tally) {
  Tally ignored;
  Tally& t = tally ? *tally : ignored;
  // What the decoded message holds: its objects, repeated fields and strings.
  const size_t bytes = budget ? family.SpaceUsedLong() : 0;
  if (budget && !budget->TryTake(bytes)) {
    ++t.overBudget;
    return platform::Ok();
  }
  switch (out.TrySend(QueuedFamily{std::move(family), bytes})) {
    case platform::SendStatus::kOk:
      ++t.queued;
      return platform::Ok();
    case platform::SendStatus::kFull:
      if (budget) budget->Give(bytes);
      ++t.queueFull;
      return platform::Ok();
    case platform::SendStatus::kClosed:
      break;
  }
  if (budget) budget->Give(bytes);
  return platform::Fail("receiver stopping");
}

}  // namespace

platform::Status ReadDelimited(std::string_view body, FamilyQueue& out,
                               platform::ByteBudget* budget, Tally* tally) {
  auto fail = [](const std::string& why) {
    return platform::Fail("reading metric family protocol buffer failed: " + why);
  };
  size_t pos = 0;
  while (pos < body.size()) {
    // The length prefix: a base-128 varint of at most five bytes. Input that ends inside it
    // ends the stream.
    uint64_t length = 0;
    int shift = 0;
    bool complete = false;
    for (int i = 0; i < kMaxVarintLen && pos < body.size(); ++i) {
      const auto b = static_cast<uint8_t>(body[pos++]);
      length |= static_cast<uint64_t>(b & 0x7f) << shift;
      shift += 7;
      if ((b & 0x80) == 0) {
        complete = true;
        break;
      }
      if (i == kMaxVarintLen - 1) return fail("varint length prefix longer than 5 bytes");
    }
    if (!complete) return platform::Ok();
    if (length > kMaxDelimitedMessage) {
      return fail("message of " + std::to_string(length) + " bytes is above the limit of " +
                  std::to_string(kMaxDelimitedMessage));
    }
    if (length > body.size() - pos) return fail("unexpected EOF");
    MetricFamily family;
    if (!family.ParseFromArray(body.data() + pos, static_cast<int>(length))) {
      return fail("cannot decode io.prometheus.client.MetricFamily");
    }
    pos += length;
    if (auto st = Queue(out, std::move(family), budget, tally); !st) return st;
  }
  return platform::Ok();
}

platform::Status ParseReader(std::string_view body, FamilyQueue& out,
                             platform::ByteBudget* budget, Tally* tally) {
  auto families = platform::expfmt::TextToMetricFamilies(body);
  if (!families) {
    return platform::Fail("reading text format failed: " + families.error().What());
  }
  for (MetricFamily& f : *families) {
    if (auto st = Queue(out, std::move(f), budget, tally); !st) return st;
  }
  return platform::Ok();
}

platform::Status ParseRequest(const client::listen::HttpRequest& request, FamilyQueue& out,
                              platform::ByteBudget* budget, Tally* tally) {
  if (auto header = request.Header("Content-Type")) {
    auto media = platform::mime::ParseMediaType(*header);
    if (media && media->type == kDelimitedType) {
      auto param = [&](const char* name) {
        auto it = media->params.find(name);
        return it == media->params.end() ? std::string() : it->second;
      };
      if (param("encoding") == "delimited" && param("proto") == kMetricFamilyProto) {
        return ReadDelimited(request.body, out, budget, tally);
      }
    }
  }
  return ParseReader(request.body, out, budget, tally);
}

uint64_t FloatToUint64(double v) {
  if (!std::isfinite(v)) return 0;
  const double t = std::trunc(v);
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  if (t >= kTwo64 || t < -kTwo63) return 0;
  if (t >= kTwo63) return static_cast<uint64_t>(t);
  return static_cast<uint64_t>(static_cast<int64_t>(t));
}

int64_t ParseIntText(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  uint64_t magnitude = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (r.ptr != digits.data() + digits.size()) return 0;
  if (r.ec == std::errc::invalid_argument) return 0;
  const bool overflow = r.ec == std::errc::result_out_of_range;
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  if (negative) {
    if (overflow || magnitude > kMaxPositive + 1) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(0 - magnitude);
  }
  if (overflow || magnitude > kMaxPositive) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(magnitude);
}

}  // namespace client::expo
