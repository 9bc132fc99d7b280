// Runs every conversion of the "/expo" receiver over parsed families, with a device that has
// every generic column, and checks what comes out.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "pkg/client/expo/expo.h"

namespace fuzz_expo {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

inline customs::ColumnMap AllColumns() {
  customs::ColumnMap m = {{"APP_PROTOCOL", 1}};
  uint32_t id = 2;
  auto two = [](int i) { return (i < 10 ? "0" : "") + std::to_string(i); };
  for (int i = 0; i <= 32; ++i) m["STR" + two(i)] = id++;
  for (int i = 0; i <= 9; ++i) m["INT" + two(i)] = id++;
  for (int i = 0; i <= 9; ++i) m["INT64_" + two(i)] = id++;
  for (int i = 0; i <= 4; ++i) m["INET_" + two(i)] = id++;
  return m;
}

// A converter and the queue its records go to. The converter is stateless between families, so
// one made at the first input serves every input: making one allocates its family queue of
// kMessagesLen slots, which cost more than the conversions of a typical input.
struct Converter {
  std::shared_ptr<client::expo::RecordQueue> records;
  std::unique_ptr<client::expo::HttpListen> listen;

  explicit Converter(size_t max_records)
      : records(std::make_shared<client::expo::RecordQueue>(max_records)) {
    auto e = client::expo::NewHttpListenOnMux("127.0.0.1:1", records,
                                              customs::NewCustomColumn(AllColumns()), nullptr, 3,
                                              kit::v1::logger::Logger());
    Check(e.has_value());
    listen = std::move(*e);
  }
};

// The slots of the shared family and record queues. An input has at most one family per byte,
// and a family at most one record per byte of the input (and a few more); a larger input takes
// queues of its own.
inline constexpr size_t kSharedSlots = size_t{1} << 16;

// A family queue with room for every family of an input of `size` bytes (each takes at least one
// byte): the one shared by every input when it is large enough, else a queue of its own in `own`.
// ConvertAll leaves it empty. A queue has a slot per family it may hold, allocated up front: one
// per input would cost more than reading a typical input.
inline client::expo::FamilyQueue& FamiliesFor(size_t size,
                                              std::unique_ptr<client::expo::FamilyQueue>& own) {
  static auto* shared = new client::expo::FamilyQueue(kSharedSlots);  // lives for the process
  if (size + 1 <= kSharedSlots) return *shared;
  own = std::make_unique<client::expo::FamilyQueue>(size + 1);
  return *own;
}

// Converts every family queued on `families`; each record's custom list holds each column once.
// A family's records are taken off the queue before the next family is converted, so the queue
// holds at most one family's records.
inline void ConvertAll(client::expo::FamilyQueue& families, size_t max_records) {
  static Converter* shared = new Converter(kSharedSlots);  // lives for the process
  std::unique_ptr<Converter> own;
  Converter* c = shared;
  if (max_records + 16 > kSharedSlots) {
    own = std::make_unique<Converter>(max_records + 16);
    c = own.get();
  }
  while (auto f = families.TryReceive()) {
    c->listen->dispatch(f->family);
    while (auto r = c->records->TryReceive()) {
      auto list = (*r)->Custom();
      for (int i = 0; i < list.Len(); ++i) {
        for (int j = i + 1; j < list.Len(); ++j) Check(list.At(i).Id() != list.At(j).Id());
        if (list.At(i).Value().Which() == zyflow::CUSTOMVALUE_ADDRVAL) {
          Check(list.At(i).Value().AddrVal().size() == 17);
        }
      }
    }
  }
}

}  // namespace fuzz_expo
