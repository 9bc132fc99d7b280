// Reads a packed batch, prints every record in both text forms (which calls every getter), reads
// every custom value through every member getter, copies the records into a new batch as the
// uploader does, and reads that back.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zyflow/batch.h"
#include "zyflow/zyflow.h"

namespace {

// Records looked at per input: enough for coverage, few enough that a list of empty structs
// (which costs nothing per element to claim) cannot make one input run for minutes.
constexpr int kMaxRecords = 256;

volatile uint64_t sink;

void ReadEveryMember(const zyflow::Custom& c) {
  zyflow::CustomValue v = c.Value();
  sink = sink + c.Id() + c.IsDimension() + v.Which() + v.Uint32Val() + v.Uint64Val() +
         v.Uint16Val() + v.Uint8Val() + static_cast<uint64_t>(v.Float32Val() == 0) +
         v.StrVal().size() + v.StrValBytes().size() + v.AddrVal().size();
  (void)c.MarshalJSON();
  (void)c.MarshalCapLit();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zyflow::ReadLimits limits;
  limits.max_message_words = 1 << 16;
  auto batch = zyflow::ReadPackedBatch(std::span<const uint8_t>(data, size), limits);
  if (!batch) return 0;
  zyflow::BVF_List msgs = batch->Msgs();
  const int n = msgs.Len() < kMaxRecords ? msgs.Len() : kMaxRecords;

  zyflow::Message copy;
  zyflow::PackedBVF root = zyflow::NewRootPackedBVF(copy);
  zyflow::BVF_List list = zyflow::NewBVFList(copy, n);
  for (int i = 0; i < n; ++i) {
    zyflow::BVF r = msgs.At(i);
    (void)r.MarshalJSON();
    (void)r.MarshalCapLit();
    sink = sink + r.SrcFlowTagsBytes().size() + r.DstFlowTagsBytes().size() +
           r.FlowTagsBytes().size() + r.DstBgpAsPathBytes().size() +
           r.DstBgpCommunityBytes().size() + r.SrcBgpAsPathBytes().size() +
           r.SrcBgpCommunityBytes().size();
    for (const zyflow::Custom& c : r.Custom().ToArray()) ReadEveryMember(c);
    list.Set(i, r);
  }
  root.SetMsgs(list);

  auto again = zyflow::ReadPackedBatch(zyflow::MarshalPacked(copy));
  if (!again || again->Msgs().Len() != n) std::abort();  // our own batches always read back
  for (int i = 0; i < n; ++i) (void)again->Msgs().At(i).MarshalJSON();
  return 0;
}
