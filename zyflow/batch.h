// Packed encoding of batch messages, and reading a packed batch from untrusted bytes.
#pragma once

#include <capnp/serialize.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.h"
#include "zyflow/zyflow.h"

namespace zyflow {

// Appends `message` in the standard packed encoding to `out`. Reusing `out` across batches saves
// its allocation.
void AppendPacked(Message& message, std::string& out);
// Appends the one-segment message whose segment is `segment` in the standard packed encoding, as
// AppendPacked does for a message of one segment.
void AppendPackedSegment(std::span<const capnp::word> segment, std::string& out);
// Appends `words` in the standard packed encoding to `out`, as one piece: runs of zero words and
// of literal words end at its end. AppendPacked packs a message's segment table and each segment
// as pieces of their own.
void AppendPackedWords(std::span<const capnp::word> words, std::string& out);
// AppendPackedWords without byte shuffles, as it packs on processors that lack them; for tests.
void AppendPackedWordsPortable(std::span<const capnp::word> words, std::string& out);
// `message` in the standard packed encoding.
std::string MarshalPacked(Message& message);

// Bounds on what reading one batch may cost. The defaults hold an upload batch of several
// thousand records many times over.
struct ReadLimits {
  // Largest unpacked message accepted, in 8-byte words. Packed zero runs expand 2 bytes into
  // 2 KiB, so without this a small input could claim gigabytes.
  uint64_t max_message_words = uint64_t{8} << 20;
  // Reads allowed over the message's life, as a multiple of its size: pointers may alias one
  // object many times, and each alias counts again, so a crafted message cannot make its readers
  // walk far more data than it holds. An honest batch is walked once or twice.
  uint64_t traversal_factor = 8;
  // Deepest pointer nesting followed: stops crafted deep chains from exhausting the stack of the
  // runtime's recursive copy and size code. A batch nests five deep.
  int nesting_limit = 16;
};

// A decoded batch: owns the unpacked message, and views into it stay valid while it lives.
class Batch {
 public:
  PackedBVF Root() const { return state_->root; }
  // The records, read once when the batch was decoded.
  BVF_List Msgs() const { return state_->msgs; }
  capnp::MessageReader& Reader() { return *state_->reader; }

 private:
  friend platform::Result<Batch> ReadPackedBatch(std::span<const uint8_t>, const ReadLimits&);
  struct State {
    std::vector<uint64_t> words;
    std::unique_ptr<capnp::FlatArrayMessageReader> reader;
    PackedBVF root;
    BVF_List msgs;
  };
  std::unique_ptr<State> state_;
};

// Decodes one packed message whose root is a PackedBVF. A root that is missing or not a struct
// gives a batch with no records; input that is not exactly one well-formed packed message, or
// exceeds the limits, gives an error.
platform::Result<Batch> ReadPackedBatch(std::span<const uint8_t> packed,
                                        const ReadLimits& limits = {});
inline platform::Result<Batch> ReadPackedBatch(std::string_view packed,
                                               const ReadLimits& limits = {}) {
  return ReadPackedBatch(std::span(reinterpret_cast<const uint8_t*>(packed.data()), packed.size()),
                         limits);
}

}  // namespace zyflow
