#include "pkg/flow/noop/noop.h"

#include <gtest/gtest.h>

#include <vector>

namespace flow::noop {
namespace {

TEST(NoOpTest, AcceptsNoDatagramAndAddsNothing) {
  // Whatever the datagram, empty included, it is not accepted, so the client hands nothing on;
  // records already in the group stay as they were.
  const std::vector<std::vector<uint8_t>> datagrams = {
      {},
      {0x00},
      {0x00, 0x05, 0x00, 0x01},
      {0x00, 0x0A, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      std::vector<uint8_t>(4096, 0xFF),
  };
  NoOp noop;
  common::flowadaptor::FlowAdaptor& adaptor = noop;
  common::flowadaptor::RecordGroup group;
  group.Add().SetInBytes(7);
  for (const auto& d : datagrams) {
    EXPECT_FALSE(adaptor.Decode(d, group)) << d.size() << " bytes";
    ASSERT_EQ(group.size(), 1u) << d.size() << " bytes";
    EXPECT_EQ(group[0].InBytes(), 7u);
  }
}

}  // namespace
}  // namespace flow::noop
