/*
 * Builds one rule set from three customer rules and checks which addresses and AS numbers it calls
 * internal, along with the log lines for accepted and skipped elements. A second test drives the
 * block table alone with repeated codes and malformed input. Addresses are written as text and
 * turned into raw bytes for each lookup, while log output is captured in memory and counted by
 * substring.
 */
#include "pkg/client/netclass/rule/rule.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "platform/zlog/writer.h"

namespace client::netclass::rule {
namespace {

using ::testing::HasSubstr;

std::vector<uint8_t> Addr(const std::string& text) {
  std::array<uint8_t, 16> b{};
  if (inet_pton(AF_INET, text.c_str(), b.data()) == 1) return {b.begin(), b.begin() + 4};
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), b.data()), 1) << text;
  return {b.begin(), b.end()};
}

struct Log {
  std::shared_ptr<platform::zlog::StringWriter> w =
      std::make_shared<platform::zlog::StringWriter>();
  kit::v1::logger::Logger l{w, platform::zlog::Level::kDebug};
  // Counts matching lines, not occurrences: a line holding the text twice adds one.
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& line : w->Lines()) n += line.find(text) != std::string::npos;
    return n;
  }
};

TEST(RuleSetTest, IsInternal) {
  Log log;
  NetworkRule customer;
  customer.InternalIps = " 198.51.100.0/24 ,nonsense, 2001:db8::/32";
  customer.InternalAsns = "65000, x";
  customer.AWSSubnets = {"198.51.100.128/25", "10.5.0.0/16"};
  NetworkRule privates;
  privates.UsePrivateSubnets = true;
  privates.UsePrivateAsns = true;
  // Enables the private blocks a second time, so each is added again with a code it already has.
  NetworkRule again;
  again.UsePrivateSubnets = true;
  auto rs = NewRuleSet({customer, privates, again}, log.l);
  ASSERT_TRUE(rs);
  EXPECT_EQ(log.Count("ruleSet InternalIps invalid ip address nonsense err Error parsing IP "
                      "address: couldn't parse either v4 or v6 address"),
            1);
  EXPECT_EQ(log.Count("ruleSet InternalIps added 2"), 1);
  EXPECT_EQ(log.Count("ruleSet InternalAsns invalid asn  x"), 1);  // as it stood, blank kept
  EXPECT_EQ(log.Count("ruleSet InternalAsns added 1"), 1);
  EXPECT_EQ(log.Count("ruleSet aws_subnet added public 1, private 1"), 1);

  struct Case {
    std::string address;
    uint32_t asn;
    bool internal;
  } cases[] = {
      {"198.51.100.1", 0, true},
      {"198.51.100.200", 0, false},  // the public AWS subnet inside the block decides
      {"10.5.1.1", 0, true},         // a private AWS subnet changes nothing
      {"10.1.2.3", 0, true},
      {"::ffff:10.1.2.3", 0, true},  // mapped: classified by the IPv4 rules
      {"2001:db8::5", 0, true},
      {"fd00::1", 0, true},
      {"8.8.8.8", 0, false},
      {"8.8.8.8", 65000, true},
      {"8.8.8.8", 64511, false},
      {"8.8.8.8", 64512, true},
      {"8.8.8.8", 65534, true},
      {"8.8.8.8", 65535, false},
      {"8.8.8.8", 4200000000u, true},
      {"8.8.8.8", 4294967294u, true},
      {"8.8.8.8", 4294967295u, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((*rs)->IsInternal(Addr(c.address), c.asn), c.internal) << c.address << " " << c.asn;
  }
  EXPECT_EQ((*rs)->ipAddressRules().Check(Addr("10.1.2.3")), model::MatchPrivateIP);
  EXPECT_EQ((*rs)->ipAddressRules().Check(Addr("198.51.100.200")), model::MatchAWSSubnet);
  // The private AWS subnet is found in the subtype's own table.
  EXPECT_EQ((*rs)->subtypeRules(model::DeviceSubtype::DeviceSubtypeAWS)->Check(Addr("10.5.0.1")),
            model::MatchAWSSubnet);
}

TEST(RuleSetTest, TwoCodesOnOneBlockAndRepeats) {
  IPAddressRules r;
  ASSERT_TRUE(r.AddIPAddress("10.0.0.0/8", model::MatchInternalIP));
  ASSERT_TRUE(r.AddIPAddress("10.0.0.0/8", model::MatchPrivateIP));
  ASSERT_TRUE(r.AddIPAddress("10.0.0.0/8", model::MatchInternalIP));
  EXPECT_EQ(r.Check(Addr("10.9.9.9")), model::MatchInternalIP);  // first added answers
  // Three bytes are neither an IPv4 nor an IPv6 address, so nothing matches.
  EXPECT_EQ(r.Check(std::vector<uint8_t>{1, 2, 3}), model::MatchNone);
  // An IPv4 prefix has at most 32 bits.
  auto bad = r.AddIPAddress("10.0.0.0/33", model::MatchInternalIP);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "Error parsing IP address: couldn't parse either v4 or v6 address");
}

}  // namespace
}  // namespace client::netclass::rule
