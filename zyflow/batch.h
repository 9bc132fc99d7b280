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

// Packs pieces of words that are handed over in parts, as AppendPackedWords packs each piece
// whole: a run of zero words or of literal words goes on from one part into the next and ends
// only at its piece's end (EndPiece), so a writer can pack words as it makes them instead of
// laying the whole message out first. Output is staged in the object and appended to `out` as the
// stage fills and when the object goes; `out` is not to be touched meanwhile.
class PackedWordWriter {
 public:
  explicit PackedWordWriter(std::string& out, bool portable = false);
  ~PackedWordWriter();
  PackedWordWriter(const PackedWordWriter&) = delete;
  PackedWordWriter& operator=(const PackedWordWriter&) = delete;

  // The next words of the current piece.
  void Add(const uint64_t* words, size_t n);
  void Add(std::span<const capnp::word> words) {
    Add(reinterpret_cast<const uint64_t*>(words.data()), words.size());
  }
  // Ends the current piece: a run still open ends here.
  void EndPiece();

 private:
  enum class Run : uint8_t { kNone, kZeros, kLiteral };
  static constexpr size_t kStage = 32 << 10;

  void AddSsse3(const uint8_t* in, const uint8_t* end);
  template <typename Words>
  void Loop(const uint8_t* in, const uint8_t* end);
  // Copies the words from `in` that go on the open literal run (those with at most one zero
  // byte, while the run holds fewer than 255) to `o`; returns the new cursor.
  uint8_t* Literal(const uint8_t*& in, const uint8_t* end, uint8_t* o);
  // Writes the open run's word count into its count byte.
  void CloseRun();
  // Appends the staged bytes up to `o`; returns the start of the emptied stage.
  uint8_t* Flush(uint8_t* o);
  // Copies `bytes` bytes of literal words from `run` to `o`, or (too many for the stage's room)
  // flushes the stage and appends them to the output directly; returns the new cursor.
  uint8_t* CopyLiteral(const uint8_t* run, size_t bytes, uint8_t* o);

  std::string& out_;
  const bool ssse3_;
  size_t used_ = 0;
  Run run_ = Run::kNone;
  uint8_t run_words_ = 0;
  // The open run's count byte: in the stage, or (once the stage was flushed) at out_[count_at_].
  uint8_t* count_ = nullptr;
  size_t count_at_ = 0;
  uint8_t stage_[kStage];
};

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
