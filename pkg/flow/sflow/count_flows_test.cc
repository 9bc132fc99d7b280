/*
 * Checks CountFlows against hand-built datagrams. Header4 and Sample assemble the bytes, a table
 * of Case rows pairs each datagram with its expected counts and error, and one loop runs them all.
 * A second test checks that failures of the walk match ErrMismatchInCounting and keep the declared
 * total.
 */
#include "pkg/flow/sflow/count_flows.h"

#include <gtest/gtest.h>

#include "pkg/flow/sflow/test_util.h"

namespace flow::sflow {
namespace {

using testing::Xdr;

// A 28-byte header with an IPv4 agent: 12 bytes up to the end of the address, then four words, of
// which the sample count is the last.
Xdr Header4(uint32_t total) { return Xdr().W(5).W(1).Bytes({10, 0, 0, 1}).W(0).W(1).W(2).W(total); }
// Declares the unpadded length but carries the padded body, so Sample(2, 7) is 8 header bytes and
// 8 zero bytes.
Xdr Sample(uint32_t tag, uint32_t length) {
  return Xdr().W(tag).W(length).Zeros((length + 3) & ~3u);
}

struct Case {
  const char* name;
  std::vector<uint8_t> data;
  int64_t flows, counters;
  const platform::ErrorKind* error;  // the kind the error must match, or none
  const char* text;                  // the error's full text, when checked
};

TEST(CountFlows, Outputs) {
  // These 36 bytes stop 4 short of the 40 that a header with an IPv6 agent needs up to and
  // including its count.
  std::vector<uint8_t> header6 = Xdr().W(5).W(2).Zeros(16).W(0).W(1).W(2).b;  // cut before count
  const std::vector<Case> cases = {
      {"7 bytes", std::vector<uint8_t>(7, 0), 0, 0, &ErrDataTooShort, "data is too short"},
      {"version 4", Xdr().W(4).W(1).b, 0, 0, &ErrUnsupportedSflowVersion,
       "unsupported sflow version"},
      {"address type 3", Xdr().W(5).W(3).b, 0, 0, &ErrUnsupportedAddressType,
       "unsupported address type"},
      {"IPv6 header cut before its count", header6, 0, 0, &ErrDataTooShort, nullptr},
      {"501 declared", Header4(501).Add(Sample(1, 4)).b, 501, 0, &ErrDataTooLong,
       "data is too long"},
      {"500 declared is walked", Header4(500).Add(Sample(1, 4)).b, 500, 0, &ErrMismatchInCounting,
       "flows = 1, counters = 0, total = 500: mismatch in counting"},
      {"a flow and a padded counter sample", Header4(2).Add(Sample(1, 100)).Add(Sample(2, 7)).b, 1,
       1, nullptr, nullptr},
      {"expanded forms", Header4(3).Add(Sample(3, 8)).Add(Sample(4, 8)).Add(Sample(3, 0)).b, 2, 1,
       nullptr, nullptr},
      {"header then fewer than 8 bytes", Header4(5).Zeros(4).b, 5, 0, nullptr, nullptr},
      {"0 declared", Header4(0).Add(Sample(99, 4)).b, 0, 0, nullptr, nullptr},
      {"ends cleanly before the total", Header4(3).Add(Sample(1, 8)).Add(Sample(1, 8)).b, 3, 0,
       &ErrMismatchInCounting, "flows = 2, counters = 0, total = 3: mismatch in counting"},
      {"more samples than declared",
       Header4(2).Add(Sample(1, 8)).Add(Sample(1, 8)).Add(Sample(99, 8)).b, 2, 0, nullptr, nullptr},
      {"enterprise tag", Header4(2).Add(Sample(1 << 12 | 1, 8)).b, 2, 0, &ErrUnsupportedDataFormat,
       "mismatch in counting\nunsupported data format"},
      {"length past the end", Header4(2).Add(Sample(1, 8)).W(2).W(100).Zeros(8).b, 2, 0,
       &ErrDataTooShort, "mismatch in counting\ndata is too short"},
      {"length near 2^32", Header4(1).W(1).W(0xFFFFFFFD).Zeros(8).b, 1, 0, &ErrDataTooShort,
       nullptr},
      {"sample header cut", Header4(2).Add(Sample(1, 0)).Zeros(4).b, 2, 0, &ErrDataTooShort,
       "mismatch in counting\ndata is too short"},
      {"IPv6 agent", Xdr().W(5).W(2).Zeros(16).W(0).W(1).W(2).W(1).Add(Sample(2, 12)).b, 0, 1,
       nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A heap block of exactly the datagram's size lets a memory checker notice a read even one
    // byte past the end.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.data.size()]);
    std::copy(c.data.begin(), c.data.end(), exact.get());
    FlowCount got = CountFlows({exact.get(), c.data.size()});
    EXPECT_EQ(got.flows, c.flows);
    EXPECT_EQ(got.counters, c.counters);
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the expectation fails, which is when there is an
      // error to dereference.
      EXPECT_FALSE(got.error.has_value()) << got.error->What();
      continue;
    }
    ASSERT_TRUE(got.error.has_value());
    // For a joined error the row names the cause, such as ErrDataTooShort, and Is must find it
    // behind the mismatch.
    EXPECT_TRUE(got.error->Is(*c.error));
    if (c.text != nullptr) {
      EXPECT_EQ(got.error->What(), c.text);
    }
  }
}

TEST(CountFlows, WalkFailuresAlsoMatchTheMismatchKind) {
  // The proxy falls back to the declared total on any mismatch, joined or wrapped.
  for (const auto& data : {Header4(2).Add(Sample(1, 8)).W(2).W(100).b,
                           Header4(2).Add(Sample(7, 8)).b, Header4(2).Add(Sample(1, 8)).b}) {
    FlowCount got = CountFlows(data);
    ASSERT_TRUE(got.error.has_value());
    EXPECT_TRUE(got.error->Is(ErrMismatchInCounting)) << got.error->What();
    // ErrDataTooLong comes from the header check, before any sample is walked, so a walk failure
    // must not match it.
    EXPECT_FALSE(got.error->Is(ErrDataTooLong));
    EXPECT_EQ(got.flows, 2);
  }
}

}  // namespace
}  // namespace flow::sflow
