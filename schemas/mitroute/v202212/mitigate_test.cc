/*
 * Checks presence rules of the mitigation messages: which members of a oneof remain, and which
 * empty messages are still written. Hex turns the serialized bytes into text, and the last checks
 * read presence from the descriptor.
 */
#include <gtest/gtest.h>

#include <string>

#include "tarvex/mitroute/v202212/mitigate.pb.h"

namespace schemas::mitroute::v202212 {
namespace {

namespace gen = ::tarvex::mitroute::v202212;

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(AlgoTest, OneAlgorithmAtATimeAndPresentEmptyMessages) {
  gen::Algo algo;
  EXPECT_EQ(algo.algo_case(), gen::Algo::ALGO_NOT_SET);
  algo.mutable_dstip()->set_v4min(24);
  // Selecting srcport drops dstip and its v4min. 6A 02 is field 13 with 2 bytes, and 08 01 is
  // noproto.
  algo.mutable_srcport()->set_noproto(true);
  EXPECT_EQ(algo.algo_case(), gen::Algo::kSrcport);
  EXPECT_FALSE(algo.has_dstip());
  EXPECT_EQ(Hex(algo.SerializeAsString()), "6A 02 08 01");

  algo.Clear();
  // Both stay set, so they do not share a oneof; being touched is enough for an empty message to
  // be written.
  algo.mutable_dim_map();
  algo.mutable_goal();
  EXPECT_TRUE(algo.has_goal());
  EXPECT_FALSE(algo.has_template_());
  EXPECT_EQ(Hex(algo.SerializeAsString()), "0A 00 52 00");
}

TEST(StartRequestTest, PresenceOfMessageFieldsWithAndWithoutTheOptionalMark) {
  gen::StartRequest start;
  EXPECT_EQ(start.SerializeAsString(), "");
  start.mutable_failsafe();
  start.mutable_event();
  start.mutable_template_();
  // event (4), failsafe (8), template (10): each present and empty.
  EXPECT_EQ(Hex(start.SerializeAsString()), "22 00 42 00 52 00");
  EXPECT_TRUE(gen::StartRequest::descriptor()->FindFieldByName("failsafe")->has_presence());
  EXPECT_NE(gen::StartRequest::descriptor()->FindFieldByName("failsafe")->containing_oneof(),
            nullptr);  // the optional mark makes a synthetic oneof
  // event has presence as a message field although it is in no oneof, as its 22 00 above shows.
  EXPECT_EQ(gen::StartRequest::descriptor()->FindFieldByName("event")->containing_oneof(), nullptr);
}

}  // namespace
}  // namespace schemas::mitroute::v202212
