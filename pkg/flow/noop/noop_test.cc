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
  common::flowadaptor::RecordGroup group;
  for (const auto& d : datagrams) {
    EXPECT_TRUE(adaptor.Decode(d, group)) << d.size() << " bytes";
    EXPECT_TRUE(group.empty()) << d.size() << " bytes";
  }
}

}  // namespace
}  // namespace flow::noop
