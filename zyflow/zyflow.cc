#include "zyflow/zyflow.h"

#include <kj/exception.h>

#include <cstring>
#include <utility>

namespace zyflow {
namespace {

std::string_view AsView(capnp::Text::Reader t) { return {t.begin(), t.size()}; }

Bytes AsBytes(capnp::Text::Reader t) {
  if (t.size() == 0) return {};
  return {reinterpret_cast<const uint8_t*>(t.begin()), t.size()};
}

Bytes AsBytes(capnp::Data::Reader d) { return {d.begin(), d.size()}; }

// Runs a read that the runtime may reject as malformed (bad pointer, text without its final
// zero, read limit reached) and gives the empty value in that case.
template <typename F>
auto Guarded(F&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const kj::Exception&) {
    return {};
  }
}

// Runs a write that the runtime may reject (a size beyond what a message can hold, a malformed
// source to copy) and drops it in that case.
template <typename F>
void Dropping(F&& write) {
  try {
    write();
  } catch (const kj::Exception&) {
  }
}

// Copies `size` bytes at `src` into a new text or data blob made by `init`.
template <typename Init>
void CopyInto(const void* src, size_t size, Init&& init) {
  Dropping([&] {
    auto dst = init(static_cast<unsigned>(size));
    if (size > 0) std::memcpy(dst.begin(), src, size);
  });
}

constexpr size_t kMaxBlobSize = (size_t{1} << 29) - 2;  // list element counts are 29 bits

// True when two struct lists are the same object in a message, so that setting one from the
// other would first clear the source.
template <typename List>
bool SameList(const List& a, const List& b) {
  if (a.size() != b.size()) return false;
  if (a.size() == 0) return true;
  return capnp::AnyStruct::Reader(a[0]).getDataSection().begin() ==
         capnp::AnyStruct::Reader(b[0]).getDataSection().begin();
}

template <typename Reader>
bool SameStruct(const Reader& a, const Reader& b) {
  auto da = capnp::AnyStruct::Reader(a).getDataSection();
  auto db = capnp::AnyStruct::Reader(b).getDataSection();
  return da.begin() == db.begin() && da.size() == db.size();
}

}  // namespace

// ---- Message ----

Message::Message(unsigned first_segment_words) : builder_(first_segment_words) {}

Message::Message(kj::ArrayPtr<capnp::word> first_segment) : builder_(first_segment) {}

Message::~Message() {
  // An orphan zeroes its object when it goes, and the message zeroes the used part of a caller's
  // first segment once more after that. Adopted into a list under the root instead, the kept
  // objects are left to that one pass (further segments are freed whole).
  unsigned live = 0;
  for (const auto& orphan : loose_) {
    if (orphan != nullptr) ++live;
  }
  if (live == 0) return;
  try {
    capnp::AnyPointer::Builder root = builder_.getRoot<capnp::AnyPointer>();
    if (!root.isNull()) return;  // a message with a root of its own keeps the orphans' way
    auto holder = builder_.getOrphanage().newOrphan<capnp::List<capnp::AnyPointer>>(live);
    capnp::List<capnp::AnyPointer>::Builder list = holder.get();
    unsigned i = 0;
    for (auto& orphan : loose_) {
      if (orphan != nullptr) list[i++].adopt(std::move(orphan));
    }
    root.adopt(std::move(holder));
  } catch (const kj::Exception&) {
    // Out of room or the like: the orphans zero their objects themselves.
  }
}

size_t Message::Keep(capnp::Orphan<capnp::AnyPointer> orphan) {
  loose_.push_back(std::move(orphan));
  return loose_.size() - 1;
}

capnp::Orphan<capnp::AnyPointer> Message::Take(size_t slot) {
  if (slot >= loose_.size()) return {};
  return std::move(loose_[slot]);
}

// ---- CustomValue ----

capnp::AnyPointer::Reader CustomValue::Pointer0() const {
  auto pointers = capnp::AnyStruct::Reader(r_).getPointerSection();
  if (pointers.size() == 0) return {};
  return pointers[0];
}

std::string_view CustomValue::StrVal() const {
  return Guarded([&] { return AsView(Pointer0().getAs<capnp::Text>()); });
}

Bytes CustomValue::StrValBytes() const {
  return Guarded([&] { return AsBytes(Pointer0().getAs<capnp::Text>()); });
}

Bytes CustomValue::AddrVal() const {
  return Guarded([&] { return AsBytes(Pointer0().getAs<capnp::Data>()); });
}

void CustomValue::SetStrVal(std::string_view v) {
  if (!writable_ || v.size() > kMaxBlobSize) return;
  CopyInto(v.data(), v.size(), [&](unsigned n) { return b_.getValue().initStrVal(n); });
}

void CustomValue::SetAddrVal(Bytes v) {
  if (!writable_ || v.size() > kMaxBlobSize) return;
  CopyInto(v.data(), v.size(), [&](unsigned n) { return b_.getValue().initAddrVal(n); });
}

// ---- Custom_List ----

Custom Custom_List::At(int i) const {
  if (i < 0 || i >= Len()) return Custom();
  return writable_ ? Custom(b_[i]) : Custom(r_[i]);
}

void Custom_List::Set(int i, const Custom& value) {
  if (!writable_ || i < 0 || i >= Len()) return;
  if (SameStruct(r_[i], value.r_)) return;
  Dropping([&] { b_.setWithCaveats(i, value.r_); });
}

std::vector<Custom> Custom_List::ToArray() const {
  std::vector<Custom> out;
  out.reserve(Len());
  for (int i = 0; i < Len(); ++i) out.push_back(At(i));
  return out;
}

// ---- BVF ----

#define ZYFLOW_NONE(...)
#define ZYFLOW_TEXT_DEFS(Name, key)                                             \
  std::string_view BVF::Name() const {                                          \
    return Guarded([&] { return AsView(r_.get##Name()); });                     \
  }                                                                             \
  Bytes BVF::Name##Bytes() const {                                              \
    return Guarded([&] { return AsBytes(r_.get##Name()); });                    \
  }                                                                             \
  void BVF::Set##Name(std::string_view v) {                                     \
    if (!writable_ || v.size() > kMaxBlobSize) return;                          \
    CopyInto(v.data(), v.size(), [&](unsigned n) { return b_.init##Name(n); }); \
  }
#define ZYFLOW_DATA_DEFS(Name, key)                                             \
  Bytes BVF::Name() const {                                                     \
    return Guarded([&] { return AsBytes(r_.get##Name()); });                    \
  }                                                                             \
  void BVF::Set##Name(Bytes v) {                                                \
    if (!writable_ || v.size() > kMaxBlobSize) return;                          \
    CopyInto(v.data(), v.size(), [&](unsigned n) { return b_.init##Name(n); }); \
  }
ZYFLOW_BVF_FIELDS(ZYFLOW_NONE, ZYFLOW_TEXT_DEFS, ZYFLOW_DATA_DEFS, ZYFLOW_NONE)
#undef ZYFLOW_TEXT_DEFS
#undef ZYFLOW_DATA_DEFS
#undef ZYFLOW_NONE

Custom_List BVF::Custom() const {
  if (writable_) return Guarded([&] { return Custom_List(b_.getCustom()); });
  return Guarded([&] { return Custom_List(r_.getCustom()); });
}

void BVF::SetCustom(const Custom_List& list) {
  if (!writable_) return;
  Dropping([&] {
    if (list.home_ != nullptr && list.home_ == home_) {
      auto orphan = home_->Take(list.slot_);
      if (!(orphan == nullptr)) {
        b_.adoptCustom(orphan.releaseAs<capnp::List<schema::Custom>>());
        return;
      }
    }
    if (r_.hasCustom() && SameList(r_.getCustom(), list.r_)) return;
    b_.setCustom(list.r_);
  });
}

Custom_List BVF::InitCustom(int n) {
  if (!writable_ || n < 0) return {};
  return Guarded([&] { return Custom_List(b_.initCustom(n)); });
}

// ---- BVF_List ----

BVF BVF_List::At(int i) const {
  if (i < 0 || i >= Len()) return BVF();
  return writable_ ? BVF(b_[i], home_) : BVF(r_[i]);
}

void BVF_List::Set(int i, const BVF& record) {
  if (!writable_ || i < 0 || i >= Len()) return;
  if (SameStruct(r_[i], record.reader())) return;
  Dropping([&] { b_.setWithCaveats(i, record.reader()); });
}

// ---- PackedBVF ----

BVF_List PackedBVF::Msgs() const {
  if (writable_) {
    return Guarded([&] {
      BVF_List list(b_.getMsgs());
      list.home_ = home_;
      return list;
    });
  }
  return Guarded([&] { return BVF_List(r_.getMsgs()); });
}

void PackedBVF::SetMsgs(const BVF_List& list) {
  if (!writable_) return;
  Dropping([&] {
    if (list.home_ != nullptr && list.home_ == home_) {
      auto orphan = home_->Take(list.slot_);
      if (!(orphan == nullptr)) {
        b_.adoptMsgs(orphan.releaseAs<capnp::List<schema::BVF>>());
        return;
      }
    }
    if (r_.hasMsgs() && SameList(r_.getMsgs(), list.r_)) return;
    b_.setMsgs(list.r_);
  });
}

// ---- Record and constructors ----

Record::Record() : storage_(std::make_unique<Storage>()) {
  auto& message = storage_->message;
  storage_->orphan = message.Builder().getOrphanage().newOrphan<schema::BVF>();
  bvf_ = BVF(storage_->orphan.get(), &message);
}

Record NewBVF() { return Record(); }

BVF NewBVF(Message& message) {
  auto orphan = message.builder_.getOrphanage().newOrphan<schema::BVF>();
  BVF record(orphan.get(), &message);
  message.Keep(std::move(orphan));
  return record;
}

BVF_List NewBVFList(Message& message, int n) {
  return Guarded([&] {
    auto orphan =
        message.builder_.getOrphanage().newOrphan<capnp::List<schema::BVF>>(n < 0 ? 0 : n);
    BVF_List list(orphan.get());
    list.home_ = &message;
    list.slot_ = message.Keep(std::move(orphan));
    return list;
  });
}

Custom NewCustom(Message& message) {
  auto orphan = message.builder_.getOrphanage().newOrphan<schema::Custom>();
  Custom value(orphan.get());
  message.Keep(std::move(orphan));
  return value;
}

Custom_List NewCustomList(Message& message, int n) {
  return Guarded([&] {
    auto orphan =
        message.builder_.getOrphanage().newOrphan<capnp::List<schema::Custom>>(n < 0 ? 0 : n);
    Custom_List list(orphan.get());
    list.home_ = &message;
    list.slot_ = message.Keep(std::move(orphan));
    return list;
  });
}

PackedBVF NewRootPackedBVF(Message& message) {
  return PackedBVF(message.Builder().initRoot<schema::PackedBVF>(), &message);
}

PackedBVF ReadRootPackedBVF(capnp::MessageReader& message) {
  return Guarded([&] { return PackedBVF(message.getRoot<schema::PackedBVF>()); });
}

}  // namespace zyflow
