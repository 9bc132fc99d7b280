// Reading request bodies: delimited MetricFamily messages or the text format.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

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

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::internal::WireFormatLite;

// Bytes of one element of a repeated number field in memory.
size_t NumberBytes(const FieldDescriptor* field) {
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL:
      return 1;
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_ENUM:
      return 4;
    default:
      return 8;
  }
}

// Bytes that decoding a message of type `type` from `bytes` will at least take, read from the
// wire without decoding: each message object (its size as its prototype counts it, and a slot
// when it is an element of a repeated field) and each element of a repeated number. The objects
// are what makes a message's decoded size many times its encoded one (an empty metric takes two
// bytes on the wire); strings take about what they take on the wire and are left out. A singular
// message field that the wire repeats (no encoder writes one) counts each time, although
// decoding merges it. Reading stops at the first malformed field: decoding fails there anyway.
class DecodedFloor {
 public:
  size_t Of(const Descriptor* type, const uint8_t* bytes, size_t size, int depth = 0) {
    google::protobuf::io::CodedInputStream in(bytes, static_cast<int>(size));
    size_t total = 0;
    while (const uint32_t tag = in.ReadTag()) {
      const FieldDescriptor* field =
          type->FindFieldByNumber(WireFormatLite::GetTagFieldNumber(tag));
      if (field == nullptr ||
          WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
        if (field != nullptr && field->is_repeated()) total += NumberBytes(field);
        if (!WireFormatLite::SkipField(&in, tag)) break;
        continue;
      }
      uint32_t length = 0;
      if (!in.ReadVarint32(&length)) break;
      const size_t at = static_cast<size_t>(in.CurrentPosition());
      if (length > size - at) break;
      const uint8_t* field_bytes = bytes + at;
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        total += ObjectBytes(field->message_type()) + (field->is_repeated() ? sizeof(void*) : 0);
        if (depth < kMaxDepth) total += Of(field->message_type(), field_bytes, length, depth + 1);
      } else if (field->is_repeated() && field->is_packable()) {
        // Packed numbers: a varint ends at each byte below 0x80; a fixed-width number takes as
        // many bytes on the wire as in memory.
        if (WireFormatLite::WireTypeForFieldType(static_cast<WireFormatLite::FieldType>(
                field->type())) == WireFormatLite::WIRETYPE_VARINT) {
          total += static_cast<size_t>(std::count_if(field_bytes, field_bytes + length,
                                                     [](uint8_t b) { return b < 0x80; })) *
                   NumberBytes(field);
        } else {
          total += length;
        }
      }
      if (!in.Skip(static_cast<int>(length))) break;
    }
    return total;
  }

 private:
  // Deeper than protobuf decodes: decoding fails there.
  static constexpr int kMaxDepth = 100;

  size_t ObjectBytes(const Descriptor* type) {
    auto [it, added] = objects_.try_emplace(type, 0);
    if (added) {
      it->second = google::protobuf::MessageFactory::generated_factory()
                       ->GetPrototype(type)
                       ->SpaceUsedLong();
    }
    return it->second;
  }

  std::unordered_map<const Descriptor*, size_t> objects_;
};

}  // namespace

platform::Status ReadDelimited(std::string_view body, FamilyQueue& out,
                               platform::ByteBudget* budget, Tally* tally) {
  auto fail = [](const std::string& why) {
    return platform::Fail("reading metric family protocol buffer failed: " + why);
  };
  DecodedFloor floors;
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
    const auto* bytes = reinterpret_cast<const uint8_t*>(body.data() + pos);
    // With a budget, what decoding will at least take comes from it first: a family that cannot
    // fit is dropped before it is decoded, and decoding one never takes much more than the
    // budget has room for, however many objects its bytes make.
    size_t floor = 0;
    if (budget) {
      floor = floors.Of(MetricFamily::descriptor(), bytes, length);
      if (!budget->TryTake(floor)) {
        if (tally) ++tally->overBudget;
        pos += length;
        continue;
      }
    }
    MetricFamily family;
    const bool decoded = family.ParseFromArray(bytes, static_cast<int>(length));
    if (budget) budget->Give(floor);
    if (!decoded) return fail("cannot decode io.prometheus.client.MetricFamily");
    pos += length;
    if (auto st = Queue(out, std::move(family), budget, tally); !st) return st;
  }
  return platform::Ok();
}

platform::Status ParseReader(std::string_view body, FamilyQueue& out, platform::ByteBudget* budget,
                             Tally* tally) {
  // The parse holds every family of the text at once: no more than the budget could take.
  auto families = platform::expfmt::TextToMetricFamilies(
      body, budget ? budget->limit() : std::numeric_limits<size_t>::max());
  if (!families && families.error().Is(platform::expfmt::kOverLimit)) {
    // Families that could never fit are dropped and counted, as those that find no room.
    if (tally) ++tally->overBudget;
    if (budget) budget->Drop();
    return platform::Ok();
  }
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
