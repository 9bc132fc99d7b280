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

// Converts every family queued on `families`; each record's custom list holds each column once.
inline void ConvertAll(client::expo::FamilyQueue& families, size_t max_records) {
  auto records = std::make_shared<client::expo::RecordQueue>(max_records + 16);
  auto e = client::expo::NewHttpListenOnMux("127.0.0.1:1", records,
                                            customs::NewCustomColumn(AllColumns()), nullptr, 3,
                                            kit::v1::logger::Logger());
  Check(e.has_value());
  while (auto f = families.TryReceive()) {
    (*e)->dispatch(f->family);
    while (auto r = records->TryReceive()) {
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
