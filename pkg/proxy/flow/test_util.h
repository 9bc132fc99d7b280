// Helpers of the tests, benchmarks and fuzz targets of flow inspection: hex fixtures, datagram
// builders and a log capture. Not part of the library.
#pragma once

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/v1/logger/logger.h"
#include "platform/zlog/writer.h"

namespace proxy::flow::testing {

// Bytes from hexadecimal text; blanks, line breaks and '|' (a visual separator) are skipped.
inline std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    const int v =
        std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

// Big-endian byte builder.
class Be {
 public:
  Be& U8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Be& U16(uint16_t v) { return U8(static_cast<uint8_t>(v >> 8)).U8(static_cast<uint8_t>(v)); }
  Be& U32(uint32_t v) { return U16(static_cast<uint16_t>(v >> 16)).U16(static_cast<uint16_t>(v)); }
  Be& Bytes(std::span<const uint8_t> bytes) {
    b.insert(b.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Be& Zeros(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  std::vector<uint8_t> b;
};

// An IPFIX set: id, length (4 + body) and body.
inline std::vector<uint8_t> Set(uint16_t id, std::span<const uint8_t> body) {
  return Be().U16(id).U16(static_cast<uint16_t>(4 + body.size())).Bytes(body).b;
}

// A template record of fixed-length fields (element ids 1, 2, ...).
inline std::vector<uint8_t> TemplateRecord(uint16_t id, std::initializer_list<uint16_t> lengths) {
  Be r;
  r.U16(id).U16(static_cast<uint16_t>(lengths.size()));
  uint16_t element = 1;
  for (uint16_t len : lengths) r.U16(element++).U16(len);
  return r.b;
}

// An IPFIX message of the given sets, with export time 1000, sequence 7 and the domain id.
inline std::vector<uint8_t> IpfixMessage(uint32_t domain,
                                         std::initializer_list<std::vector<uint8_t>> sets) {
  size_t len = 16;
  for (const auto& s : sets) len += s.size();
  Be m;
  m.U16(10).U16(static_cast<uint16_t>(len)).U32(1000).U32(7).U32(domain);
  for (const auto& s : sets) m.Bytes(s);
  return m.b;
}

// A NetFlow v9 packet of the given flow sets, with sysUptime 500, unix seconds 1000, sequence 7.
inline std::vector<uint8_t> Netflow9Packet(uint32_t source_id,
                                           std::initializer_list<std::vector<uint8_t>> sets) {
  Be m;
  m.U16(9).U16(static_cast<uint16_t>(sets.size())).U32(500).U32(1000).U32(7).U32(source_id);
  for (const auto& s : sets) m.Bytes(s);
  return m.b;
}

// A NetFlow v5 packet header announcing `count` records, followed by count zeroed records.
inline std::vector<uint8_t> V5Packet(uint16_t count) {
  return Be().U16(5).U16(count).Zeros(20).Zeros(size_t{count} * 48).b;
}

// An sFlow v5 datagram with an IPv4 agent: `flow_samples` flow samples and `counter_samples`
// counter samples of 8-byte bodies, announcing `announced` samples.
inline std::vector<uint8_t> SflowDatagram(uint32_t announced, int flow_samples,
                                          int counter_samples) {
  Be d;
  d.U32(5).U32(1).U32(0x0a000001).U32(0).U32(1).U32(100).U32(announced);
  for (int i = 0; i < flow_samples; ++i) d.U32(1).U32(8).Zeros(8);
  for (int i = 0; i < counter_samples; ++i) d.U32(2).U32(8).Zeros(8);
  return d.b;
}

// Captures log lines; Messages() gives the "m" member of each line.
class LogCapture {
 public:
  LogCapture() : writer_(std::make_shared<platform::zlog::StringWriter>()) {}
  kit::v1::logger::Logger Logger(
      platform::zlog::Level level = platform::zlog::Level::kTrace) const {
    return kit::v1::logger::Logger(writer_, level);
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& line : writer_->Lines()) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      out.push_back(j.is_object() && j.contains("m") ? j["m"].get<std::string>() : line);
    }
    return out;
  }
  std::vector<std::string> Lines() const { return writer_->Lines(); }
  void Clear() { writer_->Clear(); }

 private:
  std::shared_ptr<platform::zlog::StringWriter> writer_;
};

}  // namespace proxy::flow::testing
