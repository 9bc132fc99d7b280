/*
 * Checks the element dictionary, both the built-in one and a small one filled by hand. Row counts
 * and sample lookups pin the generated tables, so a change to a table may have to be matched here.
 * A sweep over the 16-bit ids compares reverse elements with their sources, and the hand-filled
 * dictionary shows how load order affects replacement and derivation. The last test looks up
 * elements through a Translate and passes a template through it to the session.
 */
#include "netflow/translate/dictionary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netflow/session/session.h"
#include "netflow/translate/translate.h"

namespace netflow::translate {
namespace {

using T = FieldType;

// Counts rows per table and entries per enterprise, then compares the sums with Size, which would
// come out smaller if two rows shared a key.
TEST(DictionaryTest, BuiltinRowCounts) {
  const Dictionary& d = Builtin();
  // IANA rows, reverse elements (474 from IANA rows, 15 from vendor rows under enterprise 0).
  EXPECT_EQ(tables::Rfc5102().size(), 498u);
  // The 498 IANA rows less the 24 excluded ids give 474, and the 15 vendor rows under enterprise 0
  // bring it to 489.
  EXPECT_EQ(d.CountEnterprise(kReversePEN), 489u);

  const struct {
    const char* table;
    size_t rows;
    std::span<const tables::TableRow> got;
  } vendor[] = {
      {"a10", 2, tables::A10()},
      {"cert", 8, tables::Cert()},
      {"cisco", 5 + 93 + 221, tables::Cisco()},
      {"gigamon", 6, tables::Gigamon()},
      {"juniper", 9, tables::Juniper()},
      {"nprobe", 8, tables::Nprobe()},
      // 61 listed rows and the one without a known element id, filed under 0.
      {"paloalto", 2 + 59 + 1, tables::Paloalto()},
      {"silverpeak", 27, tables::Silverpeak()},
      {"velocloud", 25, tables::Velocloud()},
      {"versa", 4, tables::Versa()},
      {"viptela", 2, tables::Viptela()},
      {"vmware", 10, tables::Vmware()},
  };
  size_t vendor_rows = 0;
  for (const auto& v : vendor) {
    EXPECT_EQ(v.got.size(), v.rows) << v.table;
    vendor_rows += v.got.size();
  }
  EXPECT_EQ(vendor_rows, 481u + 1u);

  // Grouped by the key's enterprise and not by table: enterprise 0 holds the 498 IANA rows plus 5
  // from Cisco, 8 from nProbe and 2 from Palo Alto, 513 in all. The other 60 Palo Alto rows are
  // under 50114.
  const struct {
    uint32_t enterprise;
    size_t entries;
  } by_enterprise[] = {{40842, 2},          {6871, 8},  {9, 93},     {5951, 221},
                       {26866, 6},          {2636, 9},  {50114, 60}, {23867, 27},
                       {45346, 25},         {42359, 4}, {41916, 2},  {6876, 10},
                       {0, 498 + 5 + 8 + 2}};
  for (const auto& e : by_enterprise) {
    EXPECT_EQ(d.CountEnterprise(e.enterprise), e.entries) << e.enterprise;
  }
  // No key repeats across tables: every row is an entry of its own.
  EXPECT_EQ(d.Size(), 498u + 482u + 489u);
}

// Expects names exactly as stored, odd spellings and a trailing space included, along with ids
// that must be absent. Id 12232 under both 9 and 45346 shows that the enterprise is part of the
// key.
TEST(DictionaryTest, BuiltinLookups) {
  const struct {
    uint32_t enterprise;
    uint16_t id;
    const char* name;  // null: not found
    FieldType type = T::kUnknown;
    // What the entry itself records: 0 for a table row even under a vendor's key, kReversePEN for
    // a reverse element.
    uint32_t entry_enterprise = 0;
  } cases[] = {
      {0, 1, "octetDeltaCount", T::kUint64, 0},
      {0, 8, "sourceIPv4Address", T::kIpv4Address, 0},
      {0, 236, "VRFname", T::kString, 0},
      {0, 291, "basicList", T::kUnknown, 0},
      {0, 293, "subTemplateMultiList", T::kUnknown, 0},
      {0, 434, "mibObjectValueInteger", T::kInt32, 0},
      {0, 529, "udpUnsafeExIDList", T::kUnknown, 0},
      {0, 97, nullptr},
      {0, 110, nullptr},
      {0, 416, nullptr},
      {0, 419, nullptr},
      {0, 530, nullptr},
      {9, 12232, "applicationCategoryName", T::kString, 0},
      {45346, 12232, "interfaceType", T::kUint8, 0},
      {9, 12230, "applicationFamilyName", T::kString, 0},
      {9, 12231, "applicationSetName", T::kString, 0},
      {9, 9360, "PolicyQosQueue INDEX", T::kUint32, 0},
      {9, 9268, "artCountRetransmissions ", T::kUint32, 0},
      {9, 9269, nullptr},
      {9, 12352, "nvzFlowModuleNameList", T::kUnknown, 0},
      {9, 8232, "PolicyQosClassificationHierarchy", T::kUnknown, 0},
      {5951, 203, "netscalerIcaClientIP", T::kUnknown, 0},
      {5951, 192, "netscalerConnectionChainID", T::kUnknown, 0},
      {5951, 201, "netscaleIcaClientVersion", T::kString, 0},
      {5951, 357, "netscalerUnknown357", T::kUint32, 0},
      {5951, 270, "netscalerUnknown270", T::kUint32, 0},
      {5951, 358, nullptr},
      {0, 57552, "FRAGMENTS", T::kUint32, 0},
      {0, 33000, "firewallIngressACL", T::kOctetArray, 0},
      {0, 56702, "paloAltoUserID", T::kString, 0},
      {41916, 4322, "viptelaMystery", T::kUint32, 0},
      {50114, 1002, "cgnxWanPath", T::kUint64, 0},
      {50114, 1100, "cgnxWanPathName", T::kString, 0},
      {50114, 1066, nullptr},
      {50114, 0, "cgnxLqmBadLinkHealthReasonBitmap", T::kUnknown, 0},
      {23867, 1, "silverpeakClientIpv4Address", T::kIpv4Address, 0},
      {6876, 883, "tenantSourceIPv6", T::kIpv6Address, 0},
      {6871, 21, "reverseFlowDeltaMilliseconds", T::kDateTimeMilliseconds, 0},
      // Reverse elements.
      {kReversePEN, 1, "reverseOctetDeltaCount", T::kUint64, kReversePEN},
      {kReversePEN, 236, "reverseVRFname", T::kString, kReversePEN},
      {kReversePEN, 291, "reverseBasicList", T::kUnknown, kReversePEN},
      {kReversePEN, 57581, "reverseRETRANSMITTED_IN_PKTS", T::kUint32, kReversePEN},
      {kReversePEN, 57552, "reverseFRAGMENTS", T::kUint32, kReversePEN},
      {kReversePEN, 33000, "reverseFirewallIngressACL", T::kOctetArray, kReversePEN},
      {kReversePEN, 56701, "reversePaloAltoApplicationID", T::kString, kReversePEN},
      {kReversePEN, 148, nullptr},
      {kReversePEN, 40, nullptr},
      {kReversePEN, 217, nullptr},
      {kReversePEN, 97, nullptr},
      // Vendor rows under other enterprises get no reverse element.
      {kReversePEN, 12232, nullptr},
      {kReversePEN, 1000, nullptr},
      {kReversePEN, 4322, nullptr},
  };
  const Dictionary& d = Builtin();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.enterprise) + "/" + std::to_string(c.id));
    auto entry = d.Find(Key{c.enterprise, c.id});
    if (c.name == nullptr) {
      EXPECT_FALSE(entry.has_value());
      continue;
    }
    // Ends the test on a miss, since the lines below dereference the optional.
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->name, c.name);
    EXPECT_EQ(entry->type, c.type);
    EXPECT_EQ(entry->field_id, c.id);
    EXPECT_EQ(entry->enterprise_id, c.entry_enterprise);
  }
}

// Walks the 65536 possible ids, so it catches a missing reverse element as well as one that has no
// source.
TEST(DictionaryTest, EveryReverseElementMirrorsItsSource) {
  const Dictionary& d = Builtin();
  auto excluded = NonReversibleElements();
  EXPECT_EQ(excluded.size(), 24u);
  size_t reversed = 0;
  // The counter is wider than the id: a uint16_t would wrap from 65535 to 0 and the loop would not
  // end.
  for (uint32_t id = 0; id <= 0xffff; ++id) {
    auto src = d.Find(Key{0, static_cast<uint16_t>(id)});
    auto rev = d.Find(Key{kReversePEN, static_cast<uint16_t>(id)});
    bool skip = std::find(excluded.begin(), excluded.end(), id) != excluded.end();
    if (!src || skip) {
      EXPECT_FALSE(rev.has_value()) << id;
      continue;
    }
    ASSERT_TRUE(rev.has_value()) << id;
    ++reversed;
    // Rebuilds the name by the dictionary's own rule; a name that already starts with a capital
    // keeps it, as in reverseVRFname.
    std::string want = "reverse" + std::string(src->name);
    want[7] = static_cast<char>(std::toupper(static_cast<unsigned char>(want[7])));
    EXPECT_EQ(rev->name, want);
    EXPECT_EQ(rev->type, src->type);
  }
  // Guards against a sweep that finds no sources and so compares nothing.
  EXPECT_EQ(reversed, 489u);
}

// Loads id 1 twice, derives, then loads id 3, so the effect of each step can be told apart.
TEST(DictionaryTest, LaterRowWinsAndDerivationSeesOnlyEarlierRows) {
  const tables::TableRow before[] = {{0, 1, "unsigned8", "first"}, {0, 2, "string", "two"}};
  const tables::TableRow again[] = {{0, 1, "unsigned64", "second"}};
  const tables::TableRow after[] = {{0, 3, "unsigned16", "late"}};
  Dictionary d;
  d.Load(before);
  d.Load(again);
  d.DeriveReverseElements();
  // Comes after the derivation, so id 3 has an entry under enterprise 0 and none under
  // kReversePEN.
  d.Load(after);
  auto one = d.Find(Key{0, 1});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->name, "second");
  EXPECT_EQ(one->type, T::kUint64);
  auto rev = d.Find(Key{kReversePEN, 1});
  ASSERT_TRUE(rev);
  // Made from the row that replaced the first one, because derivation reads the entries as they
  // stand at the call.
  EXPECT_EQ(rev->name, "reverseSecond");
  EXPECT_TRUE(d.Find(Key{kReversePEN, 2}));
  EXPECT_FALSE(d.Find(Key{kReversePEN, 3}));
  // Ids 1, 2 and 3 under enterprise 0 and the reverses of 1 and 2; replacing id 1 added no entry.
  EXPECT_EQ(d.Size(), 5u);
}

TEST(DictionaryTest, TranslatorLooksUpAndPassesTemplatesThrough) {
  // A minimal template whose ID supplies the 256 used in the lookups below, since AddTemplate is
  // given only the 7.
  struct Tmpl : session::Template {
    uint16_t ID() const override { return 256; }
    std::string_view KindName() const override { return "test.Tmpl"; }
  };
  auto s = session::New();
  Translate tr = NewTranslate(*s);
  auto entry = tr.Key(Key{0, 57552});
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "FRAGMENTS");
  // Nothing is filed under enterprise 12345, so the result converts to false.
  EXPECT_FALSE(tr.Key(Key{12345, 1}));

  auto tmpl = std::make_shared<Tmpl>();
  tr.AddTemplate(7, tmpl);
  // Asks the session itself, then the translator; equal shared pointers show that both hand back
  // the same object and not a copy.
  EXPECT_EQ(s->GetTemplate(7, 256), tmpl);
  EXPECT_EQ(tr.GetTemplate(7, 256), tmpl);
}

}  // namespace
}  // namespace netflow::translate
