#include "pkg/flow/noop/noop.h"

#include <gtest/gtest.h>

#include <vector>

namespace flow::noop {
namespace {

TEST(NoOpTest, AcceptsEveryDatagramWithoutRecords) {
  const std::vector<std::vector<uint8_t>> datagrams = {
      {},
      {0x00},
      {0x00, 0x05, 0x00, 0x01},
      std::vector<uint8_t>(4096, 0xFF),
  };
  NoOp noop;
  common::flowadaptor::FlowAdaptor& adaptor = noop;
  for (const auto& d : datagrams) {
    auto result = adaptor.Decode(d);
    EXPECT_TRUE(result.accepted) << d.size() << " bytes";
    EXPECT_TRUE(result.records.empty()) << d.size() << " bytes";
  }
}

}  // namespace
}  // namespace flow::noop
