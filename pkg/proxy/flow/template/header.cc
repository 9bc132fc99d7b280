/*
 * Serializes the IPFIX and NetFlow v9 message headers into caller-owned memory. The two header
 * functions only list their fields in wire order; Write turns them into bytes one field at a time
 * and hands them to FixedBuffer::Append, where lack of room is detected. Nothing is rolled back on
 * failure, so the buffer's length still counts the fields written before it.
 */
#include "pkg/proxy/flow/template/header.h"

#include <algorithm>
#include <array>
#include <string>

namespace proxy::flow::template_ {

platform::Status FixedBuffer::Append(std::span<const uint8_t> bytes) {
  // len_ never exceeds room_.size(), so this subtraction cannot wrap, whereas a sum of len_ and
  // bytes.size() could.
  if (bytes.size() > room_.size() - len_) {
    return platform::Fail("buffer full: " + std::to_string(bytes.size()) + " bytes do not fit in " +
                          std::to_string(room_.size() - len_));
  }
  std::copy(bytes.begin(), bytes.end(), room_.begin() + len_);
  len_ += bytes.size();
  return platform::Ok();
}

platform::Status Write(std::string_view tag, FixedBuffer& buffer,
                       std::initializer_list<Field> fields) {
  size_t index = 0;
  for (const Field& f : fields) {
    std::array<uint8_t, 4> be{};
    // Most significant byte first: width 2 shifts by 8 and then 0, so 0x002c becomes 00 2c. The
    // width must not exceed 4, the size of be.
    for (uint8_t i = 0; i < f.width; ++i) {
      be[i] = static_cast<uint8_t>(f.value >> (8 * (f.width - 1 - i)));
    }
    if (auto st = buffer.Append(std::span(be).first(f.width)); !st) {
      return platform::Wrap(
          "error for tag (" + std::string(tag) + ") at index " + std::to_string(index), st.error());
    }
    ++index;
  }
  return platform::Ok();
}

platform::Status WriteIpfixHeader(FixedBuffer& buffer, uint16_t version, uint16_t messageLength,
                                  uint32_t exportTime, uint32_t sequenceNumber,
                                  uint32_t observationDomainID) {
  return Write("IPFIX Message Header", buffer,
               {Field::U16(version), Field::U16(messageLength), Field::U32(exportTime),
                Field::U32(sequenceNumber), Field::U32(observationDomainID)});
}

platform::Status WriteNetflow9Header(FixedBuffer& buffer, uint16_t version, uint16_t flowSetCount,
                                     uint32_t sysUpTime, uint32_t unixSecs, uint32_t sequenceNumber,
                                     uint32_t observationDomainId) {
  return Write("Netflow9 Message Header", buffer,
               {Field::U16(version), Field::U16(flowSetCount), Field::U32(sysUpTime),
                Field::U32(unixSecs), Field::U32(sequenceNumber), Field::U32(observationDomainId)});
}

}  // namespace proxy::flow::template_
