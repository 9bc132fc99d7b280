// The flow record BVF, its custom values and the root of an upload batch, as thin views over the
// Cap'n Proto types generated from zyflow.capnp.
//
// Views (BVF, BVF_List, Custom, CustomValue, Custom_List, PackedBVF) are small values that point
// into a message, like pointers: they stay valid while that message lives, are cheap to copy,
// and a const view still writes through to a message being built. A view made
// over a message being built is writable; a view over a decoded message is read-only, and its
// setters do nothing.
//
// Accessors never throw and never report errors: a field beyond a struct's sections reads as its
// default, a missing or malformed pointer reads as empty, and writes that cannot land are dropped.
// The Cap'n Proto runtime throws on malformed pointers, so every pointer read catches there.
//
// Ownership: each record lives in a message of its own (Record, from NewBVF()). A batch is built
// in a Message of its own: NewRootPackedBVF, NewBVFList, BVF_List::Set for every record (a deep
// copy), SetMsgs, then AppendPacked (batch.h).
#pragma once

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/orphan.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.h"
#include "zyflow/bvf_fields.h"
#include "zyflow/zyflow.capnp.h"

namespace zyflow {

// Raw bytes of a Data or Text field. An absent Data field gives an empty span whose data() is
// null, a present but empty one a non-null data(); the JSON form tells them apart (null, "").
using Bytes = std::span<const uint8_t>;

// First-segment size of a record's own message: the record (44 words) with room for a custom
// list of a few values, a few texts and the IPv6 fields, so that a record is one allocation.
inline constexpr unsigned kRecordFirstSegmentWords = 128;

class BVF;
class BVF_List;
class Custom;
class Custom_List;
class PackedBVF;

// A message being built: the arena that records, lists and batches are made in. Objects made in
// it with the New* functions below but not (yet) placed under another object are kept alive by
// the message until it is destroyed.
class Message {
 public:
  static constexpr size_t kNotLoose = std::numeric_limits<size_t>::max();

  // A message whose first segment has the given size in words.
  explicit Message(unsigned first_segment_words = 1024);
  // A message whose first segment is the caller's zeroed buffer, which must outlive it.
  explicit Message(kj::ArrayPtr<capnp::word> first_segment);
  ~Message();
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  capnp::MallocMessageBuilder& Builder() { return builder_; }

 private:
  friend class BVF;
  friend class PackedBVF;
  friend BVF NewBVF(Message& message);
  friend zyflow::Custom NewCustom(Message& message);
  friend Custom_List NewCustomList(Message& message, int n);
  friend BVF_List NewBVFList(Message& message, int n);

  size_t Keep(capnp::Orphan<capnp::AnyPointer> orphan);
  // Hands over a kept object, or gives a null orphan when the slot was already taken.
  capnp::Orphan<capnp::AnyPointer> Take(size_t slot);

  capnp::MallocMessageBuilder builder_;
  std::vector<capnp::Orphan<capnp::AnyPointer>> loose_;
};

// CustomValue_Which: which member of a custom value's union is set.
enum CustomValue_Which : uint16_t {
  CUSTOMVALUE_UINT32VAL = 0,
  CUSTOMVALUE_FLOAT32VAL = 1,
  CUSTOMVALUE_STRVAL = 2,
  CUSTOMVALUE_UINT64VAL = 3,
  CUSTOMVALUE_ADDRVAL = 4,
  CUSTOMVALUE_UINT16VAL = 5,
  CUSTOMVALUE_UINT8VAL = 6,
};

// The value union of a Custom. Member getters read the member's place whatever Which says, so
// callers ask Which first. Member setters write the discriminant, then only their own bytes.
class CustomValue {
 public:
  CustomValue() = default;

  CustomValue_Which Which() const { return static_cast<CustomValue_Which>(r_.getValue().which()); }

  uint32_t Uint32Val() const { return DataAt<uint32_t>(4); }
  float Float32Val() const { return DataAt<float>(4); }
  uint64_t Uint64Val() const { return DataAt<uint64_t>(16); }
  uint16_t Uint16Val() const { return DataAt<uint16_t>(4); }
  uint8_t Uint8Val() const { return DataAt<uint8_t>(4); }
  std::string_view StrVal() const;
  Bytes StrValBytes() const;
  Bytes AddrVal() const;

  void SetUint32Val(uint32_t v) {
    if (writable_) b_.getValue().setUint32Val(v);
  }
  void SetFloat32Val(float v) {
    if (writable_) b_.getValue().setFloat32Val(v);
  }
  void SetUint64Val(uint64_t v) {
    if (writable_) b_.getValue().setUint64Val(v);
  }
  void SetUint16Val(uint16_t v) {
    if (writable_) b_.getValue().setUint16Val(v);
  }
  void SetUint8Val(uint8_t v) {
    if (writable_) b_.getValue().setUint8Val(v);
  }
  void SetStrVal(std::string_view v);
  void SetAddrVal(Bytes v);

 private:
  friend class Custom;
  explicit CustomValue(schema::Custom::Reader r) : r_(r) {}
  explicit CustomValue(schema::Custom::Builder b) : r_(b.asReader()), b_(b), writable_(true) {}

  template <typename T>
  T DataAt(size_t offset) const {
    auto data = capnp::AnyStruct::Reader(r_).getDataSection();
    T v{};
    if (data.size() >= offset + sizeof(T)) std::memcpy(&v, data.begin() + offset, sizeof(T));
    return v;
  }
  capnp::AnyPointer::Reader Pointer0() const;

  schema::Custom::Reader r_;
  mutable schema::Custom::Builder b_{nullptr};
  bool writable_ = false;
};

// One custom column of a record: its id, its value and the dimension flag.
class Custom {
 public:
  // An empty Custom: every getter returns zero and Which is 0.
  Custom() = default;
  explicit Custom(schema::Custom::Reader r) : r_(r) {}
  explicit Custom(schema::Custom::Builder b) : r_(b.asReader()), b_(b), writable_(true) {}

  uint32_t Id() const { return r_.getId(); }
  void SetId(uint32_t v) {
    if (writable_) b_.setId(v);
  }
  bool IsDimension() const { return r_.getIsDimension(); }
  void SetIsDimension(bool v) {
    if (writable_) b_.setIsDimension(v);
  }
  CustomValue Value() const { return writable_ ? CustomValue(b_) : CustomValue(r_); }

  // Text forms: {"id":7,"value":{"uint16Val":443},"isDimension":true} and
  // (id = 7, value = (uint16Val = 443), isDimension = true).
  platform::Status WriteJSON(std::ostream& sink) const;
  platform::Result<std::string> MarshalJSON() const;
  platform::Status WriteCapLit(std::ostream& sink) const;
  platform::Result<std::string> MarshalCapLit() const;

  schema::Custom::Reader reader() const { return r_; }

 private:
  friend class Custom_List;
  friend Custom NewCustom(Message& message);

  schema::Custom::Reader r_;
  mutable schema::Custom::Builder b_{nullptr};
  bool writable_ = false;
};

// A composite list of Custom values (3 data words and 1 pointer each).
class Custom_List {
 public:
  Custom_List() = default;
  explicit Custom_List(capnp::List<schema::Custom>::Reader r) : r_(r) {}
  explicit Custom_List(capnp::List<schema::Custom>::Builder b)
      : r_(b.asReader()), b_(b), writable_(true) {}

  int Len() const { return static_cast<int>(r_.size()); }
  // Element i, or an empty Custom when i is outside the list.
  Custom At(int i) const;
  // Copies `value` into element i: its data bytes, and a deep copy of the text or data it points
  // to. An index outside the list, or a failed copy, changes nothing.
  void Set(int i, const Custom& value);
  std::vector<Custom> ToArray() const;

  // Write element i whole, its id and one fixed-size value, through the list's own builder. A
  // decoder fills a fresh list for every record: making a Custom view per element (a reader and
  // a builder) costs more than the write itself. An index outside the list changes nothing.
  void SetUint64At(int i, uint32_t id, uint64_t v) {
    if (auto e = WritableAt(i)) {
      e->setId(id);
      e->getValue().setUint64Val(v);
    }
  }
  void SetUint32At(int i, uint32_t id, uint32_t v) {
    if (auto e = WritableAt(i)) {
      e->setId(id);
      e->getValue().setUint32Val(v);
    }
  }
  void SetUint16At(int i, uint32_t id, uint16_t v) {
    if (auto e = WritableAt(i)) {
      e->setId(id);
      e->getValue().setUint16Val(v);
    }
  }
  void SetUint8At(int i, uint32_t id, uint8_t v) {
    if (auto e = WritableAt(i)) {
      e->setId(id);
      e->getValue().setUint8Val(v);
    }
  }

  capnp::List<schema::Custom>::Reader reader() const { return r_; }

 private:
  friend class BVF;
  friend Custom_List NewCustomList(Message& message, int n);

  std::optional<schema::Custom::Builder> WritableAt(int i) const {
    if (!writable_ || i < 0 || i >= Len()) return std::nullopt;
    return b_[static_cast<unsigned>(i)];
  }

  capnp::List<schema::Custom>::Reader r_;
  mutable capnp::List<schema::Custom>::Builder b_{nullptr};
  bool writable_ = false;
  // Set when the list was made loose in `home_` and may be adopted without a copy.
  Message* home_ = nullptr;
  size_t slot_ = Message::kNotLoose;
};

// The flow record. Every field has a getter named after it and a setter with Set in front; Text
// fields also have a getter of their raw bytes (SrcFlowTagsBytes, ...).
class BVF {
 public:
  // An empty record: every getter returns its default.
  BVF() = default;
  explicit BVF(schema::BVF::Reader r) : r_(r) {}
  explicit BVF(schema::BVF::Builder b, Message* home = nullptr)
      : r_(b.asReader()), b_(b), home_(home), writable_(true) {}

#define ZYFLOW_SCALAR_ACCESSORS(type, Name, key) \
  type Name() const { return r_.get##Name(); }   \
  void Set##Name(type v) {                       \
    if (writable_) b_.set##Name(v);              \
  }
#define ZYFLOW_TEXT_ACCESSORS(Name, key) \
  std::string_view Name() const;         \
  Bytes Name##Bytes() const;             \
  void Set##Name(std::string_view v);
#define ZYFLOW_DATA_ACCESSORS(Name, key) \
  Bytes Name() const;                    \
  void Set##Name(Bytes v);
#define ZYFLOW_LIST_ACCESSORS(Name, key)
  ZYFLOW_BVF_FIELDS(ZYFLOW_SCALAR_ACCESSORS, ZYFLOW_TEXT_ACCESSORS, ZYFLOW_DATA_ACCESSORS,
                    ZYFLOW_LIST_ACCESSORS)
#undef ZYFLOW_SCALAR_ACCESSORS
#undef ZYFLOW_TEXT_ACCESSORS
#undef ZYFLOW_DATA_ACCESSORS
#undef ZYFLOW_LIST_ACCESSORS

  // The custom values; an empty list when there are none.
  Custom_List Custom() const;
  // Points the record at `list`. A list made loose in this record's message is adopted as it is;
  // any other list is deep-copied into the record's message.
  void SetCustom(const Custom_List& list);
  // Makes a new custom list of n zeroed values in place and returns it.
  Custom_List InitCustom(int n);

  // Text forms: a JSON object with one key per field in ordinal order, and the Cap'n Proto text
  // literal of the record. Values print as a JSON encoder prints them.
  platform::Status WriteJSON(std::ostream& sink) const;
  platform::Result<std::string> MarshalJSON() const;
  platform::Status WriteCapLit(std::ostream& sink) const;
  platform::Result<std::string> MarshalCapLit() const;

  schema::BVF::Reader reader() const { return r_; }
  bool writable() const { return writable_; }

 private:
  schema::BVF::Reader r_;
  mutable schema::BVF::Builder b_{nullptr};
  Message* home_ = nullptr;
  bool writable_ = false;
};

// A composite list of records (30 data words and 14 pointers each).
class BVF_List {
 public:
  BVF_List() = default;
  explicit BVF_List(capnp::List<schema::BVF>::Reader r) : r_(r) {}
  explicit BVF_List(capnp::List<schema::BVF>::Builder b)
      : r_(b.asReader()), b_(b), writable_(true) {}

  int Len() const { return static_cast<int>(r_.size()); }
  // Element i, or an empty record when i is outside the list.
  BVF At(int i) const;
  // Copies `record` into element i: its data section, and a deep copy of every text, data blob
  // and custom list it points to. An index outside the list, or a failed copy, changes nothing.
  void Set(int i, const BVF& record);

  capnp::List<schema::BVF>::Reader reader() const { return r_; }

 private:
  friend class PackedBVF;
  friend BVF_List NewBVFList(Message& message, int n);

  capnp::List<schema::BVF>::Reader r_;
  mutable capnp::List<schema::BVF>::Builder b_{nullptr};
  bool writable_ = false;
  Message* home_ = nullptr;
  size_t slot_ = Message::kNotLoose;
};

// The root of an upload batch: the list of its records.
class PackedBVF {
 public:
  // An empty batch root: Msgs is an empty list.
  PackedBVF() = default;
  explicit PackedBVF(schema::PackedBVF::Reader r) : r_(r) {}
  PackedBVF(schema::PackedBVF::Builder b, Message* home)
      : r_(b.asReader()), b_(b), home_(home), writable_(true) {}

  BVF_List Msgs() const;
  // Points the root at `list`: a list made loose in this message is adopted, any other copied.
  void SetMsgs(const BVF_List& list);

 private:
  schema::PackedBVF::Reader r_;
  mutable schema::PackedBVF::Builder b_{nullptr};
  Message* home_ = nullptr;
  bool writable_ = false;
};

// A record together with the message it lives in: the unit that producers fill and hand over.
// Move-only; its views stay valid across moves.
class Record {
 public:
  Record();
  Record(Record&&) noexcept = default;
  Record& operator=(Record&&) noexcept = default;

  BVF* operator->() { return &bvf_; }
  const BVF* operator->() const { return &bvf_; }
  BVF& operator*() { return bvf_; }
  const BVF& operator*() const { return bvf_; }
  Message& message() { return storage_->message; }

 private:
  struct Storage {
    Storage() : message(kj::arrayPtr(first_segment, kRecordFirstSegmentWords)) {}
    capnp::word first_segment[kRecordFirstSegmentWords] = {};
    Message message;
    capnp::Orphan<schema::BVF> orphan;  // destroyed before the message it lives in
  };
  std::unique_ptr<Storage> storage_;
  BVF bvf_;
};

// Makes a record with all fields at their defaults in a new message of its own.
Record NewBVF();
// Makes a record in `message` (not as its root); the message keeps it.
BVF NewBVF(Message& message);
// Makes a list of n zeroed records in `message`, to be set as a batch's Msgs. A count the
// format cannot hold (2^29 or more) gives an empty read-only list.
BVF_List NewBVFList(Message& message, int n);
// Makes a zeroed Custom in `message`, to be copied into a list with Custom_List::Set.
Custom NewCustom(Message& message);
// Makes a list of n zeroed Custom values in `message`, to be set as a record's Custom.
Custom_List NewCustomList(Message& message, int n);
inline Custom_List NewCustomList(Record& record, int n) {
  return NewCustomList(record.message(), n);
}
// Makes a PackedBVF the root of `message`.
PackedBVF NewRootPackedBVF(Message& message);
// The root of a decoded batch message, or an empty PackedBVF when the message has no root
// pointer or its root is not a struct.
PackedBVF ReadRootPackedBVF(capnp::MessageReader& message);

}  // namespace zyflow
