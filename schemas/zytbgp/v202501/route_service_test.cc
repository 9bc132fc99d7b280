/*
 * Checks the route service's generated messages and the start-up of its package. The message tests
 * fix oneof behaviour, exact wire bytes and the field names used in text. The package tests each
 * start into a fresh registry, once with a pattern that fails and once normally, and compare what
 * ended up registered.
 */
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/schema/package.h"
#include "pkg/schema/registry.h"
#include "pkg/schema/text.h"
#include "schemas/zytbgp/v202501/package.h"
#include "tarvex/zytbgp/v202501/route_service.pb.h"

namespace schemas::zytbgp::v202501 {
namespace {

namespace gen = ::tarvex::zytbgp::v202501;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Bytes are taken as unsigned char: with a signed char, a value of 0x80 or more would shift to a
// negative index. Byte 0x62 gives "62", and a space goes before each byte but the first.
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

// Touching rtbh through its mutable accessor is enough to switch the oneof and drop flowspec,
// whose getter then answers the default instance. In the bytes, the prefix has 12 characters (0C),
// match adds a tag and a length for 14 (0E), and rtbh holds 16 (10).
TEST(RouteServiceTest, SecondOneofMemberClearsTheFirst) {
  gen::RouteServiceAnnounceRequest announce;
  announce.add_device_ids(7);
  announce.mutable_flowspec()->set_key("k");
  announce.mutable_rtbh()->mutable_match()->set_src_prefix("192.0.2.0/24");
  EXPECT_EQ(announce.update_case(), gen::RouteServiceAnnounceRequest::kRtbh);
  EXPECT_FALSE(announce.has_flowspec());
  EXPECT_EQ(announce.flowspec().key(), "");
  // device_ids (1, packed), then rtbh (12) holding match (1) holding src_prefix (1).
  EXPECT_EQ(Hex(announce.SerializeAsString()),
            "0A 01 07 62 10 0A 0E 0A 0C 31 39 32 2E 30 2E 32 2E 30 2F 32 34");
}

// The single action is a oneof and the list is a repeated field, so filling one leaves the other
// alone. An empty member still takes a tag and a zero length: 62 00 is discard, and 0A 00 inside
// the first list entry is accept. In the second entry, 22 02 08 2E is mark_dscp holding 46.
TEST(RouteServiceTest, SingleActionAndActionListAreIndependent) {
  gen::FlowspecUpdate update;
  update.mutable_discard();
  update.add_actions()->mutable_accept();
  update.add_actions()->mutable_mark_dscp()->set_dscp(46);
  update.set_inet_type(gen::INET_TYPE_IPV4);
  EXPECT_EQ(update.action_case(), gen::FlowspecUpdate::kDiscard);
  ASSERT_EQ(update.actions_size(), 2);
  EXPECT_EQ(update.actions(1).action_case(), gen::FlowspecAction::kMarkDscp);
  // inet_type (6), actions (8) twice, discard (12): by number, not by declaration.
  EXPECT_EQ(Hex(update.SerializeAsString()), "30 01 42 02 0A 00 42 04 22 02 08 2E 62 00");

  // The empty messages survive the round trip because their presence, not their content, selects
  // the case.
  gen::FlowspecUpdate back;
  ASSERT_TRUE(back.ParseFromString(update.SerializeAsString()));
  EXPECT_EQ(back.action_case(), gen::FlowspecUpdate::kDiscard);
  EXPECT_EQ(back.actions(0).action_case(), gen::FlowspecAction::kAccept);
}

TEST(RouteServiceTest, FormulaFieldsKeepTheirSchemaNamesInText) {
  // or, and and operator are C++ keywords, so the generated accessors end in an underscore; text
  // output takes its names from the descriptor, where there is none.
  gen::NumericFormula formula;
  gen::NumericPredicate* p = formula.add_or_()->add_and_();
  p->set_operator_(gen::NUMERIC_OP_GREATER_THAN);
  p->set_value(1024);
  EXPECT_EQ(schema::OneLine(formula),
            "or { and { operator: NUMERIC_OP_GREATER_THAN value: 1024 } }");
}

// The extra pattern handed to StartPackage is rejected, and that fails the whole start: neither
// the file nor the service's own patterns remain in the registry.
TEST(RouteServicePackageTest, AFailingPatternRegistersNothingOfTheFile) {
  schema::Registry r;
  auto st = schema::StartPackage(Package(), r,
                                 {{"pattern_Test_BadPattern_0", schema::OpCodes{2, {}, {}, ""}}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "Pattern initialization failed: invalid pattern");
  EXPECT_FALSE(r.IsRegistered("tarvex/zytbgp/v202501/route_service.proto"));
  EXPECT_THAT(r.Patterns(), IsEmpty());
}

TEST(RouteServicePackageTest, PatternsBeforeTheFileInBindingOrder) {
  schema::Registry r;
  ASSERT_TRUE(schema::StartPackage(Package(), r).has_value());
  std::vector<std::string> names;
  for (const schema::NamedPattern& p : r.Patterns()) names.push_back(p.name);
  EXPECT_THAT(names, ElementsAre("pattern_RouteService_Announce_0",
                                 "pattern_RouteService_Withdraw_0", "pattern_RouteService_List_0"));
  EXPECT_THAT(r.Filters(), IsEmpty());  // every body is "*"
  EXPECT_TRUE(File_tarvex_zytbgp_v202501_route_service_proto);
  // Guards the dereference on the next line, which looks up the name of enum value 3.
  ASSERT_NE(r.FindEnumTable("tarvex.zytbgp.v202501.AdvertStatus"), nullptr);
  EXPECT_EQ(r.FindEnumTable("tarvex.zytbgp.v202501.AdvertStatus")->names.at(3),
            "ADVERT_STATUS_FAILED");
}

}  // namespace
}  // namespace schemas::zytbgp::v202501
