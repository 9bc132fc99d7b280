#include "zyflow/batch.h"

#include <capnp/serialize-packed.h>
#include <kj/exception.h>
#include <kj/io.h>

#include <algorithm>
#include <cstring>

namespace zyflow {
namespace {

// Appends everything written to it to a string.
class StringOutputStream final : public kj::OutputStream {
 public:
  explicit StringOutputStream(std::string& out) : out_(out) {}
  void write(const void* buffer, size_t size) override {
    out_.append(static_cast<const char*>(buffer), size);
  }

 private:
  std::string& out_;
};

// Undoes the packed encoding: each word is a tag byte whose bits say which of its 8 bytes follow
// (the rest are zero); tag 0x00 is followed by a count of further zero words, tag 0xFF by its 8
// bytes and a count of words copied verbatim. Refuses to grow past `max_words`.
platform::Result<std::vector<uint64_t>> Unpack(std::span<const uint8_t> packed,
                                               uint64_t max_words) {
  std::vector<uint64_t> words;
  const uint8_t* in = packed.data();
  const uint8_t* const end = in + packed.size();
  auto too_large = [&] {
    return platform::Fail("batch is larger than " + std::to_string(max_words) + " words unpacked");
  };
  auto cut = [] { return platform::Fail("batch is malformed: packed input ends inside a word"); };
  while (in != end) {
    if (words.size() >= max_words) return too_large();
    const uint8_t tag = *in++;
    uint8_t bytes[8] = {};
    for (int i = 0; i < 8; ++i) {
      if ((tag >> i) & 1) {
        if (in == end) return cut();
        bytes[i] = *in++;
      }
    }
    uint64_t word;
    std::memcpy(&word, bytes, sizeof(word));
    words.push_back(word);
    if (tag != 0x00 && tag != 0xFF) continue;
    if (in == end) return cut();
    const size_t run = *in++;
    if (words.size() + run > max_words) return too_large();
    if (tag == 0x00) {
      words.resize(words.size() + run, 0);
    } else {
      if (static_cast<size_t>(end - in) < run * 8) return cut();
      size_t old = words.size();
      words.resize(old + run);
      std::memcpy(words.data() + old, in, run * 8);
      in += run * 8;
    }
  }
  return words;
}

}  // namespace

void AppendPacked(Message& message, std::string& out) {
  // Room for the worst case (a tag byte per word, a count byte per run) up front: growing a large
  // string copies it and touches fresh pages each time, which costs more than the packing.
  // A reused buffer grows with room to spare, so that batches a little larger than the last do
  // not each move to fresh memory.
  size_t words = capnp::computeSerializedSizeInWords(message.Builder());
  const size_t need = out.size() + words * 10 + 16;
  if (out.capacity() < need) out.reserve(need + need / 4);
  StringOutputStream stream(out);
  capnp::writePackedMessage(stream, message.Builder());
}

std::string MarshalPacked(Message& message) {
  std::string out;
  AppendPacked(message, out);
  return out;
}

platform::Result<Batch> ReadPackedBatch(std::span<const uint8_t> packed, const ReadLimits& limits) {
  try {
    auto words = Unpack(packed, limits.max_message_words);
    if (!words) return tl::unexpected(words.error());
    if (words->empty()) return platform::Fail("batch is empty");

    capnp::ReaderOptions options;
    options.traversalLimitInWords =
        std::max<uint64_t>(words->size() * limits.traversal_factor, 1024);
    options.nestingLimit = limits.nesting_limit;

    auto state = std::make_unique<Batch::State>();
    state->words = std::move(*words);
    kj::ArrayPtr<const capnp::word> flat(reinterpret_cast<const capnp::word*>(state->words.data()),
                                         state->words.size());
    state->reader = std::make_unique<capnp::FlatArrayMessageReader>(flat, options);
    if (state->reader->getEnd() != flat.end()) {
      return platform::Fail("batch has " +
                            std::to_string((flat.end() - state->reader->getEnd()) * 8) +
                            " bytes after its message");
    }
    state->root = ReadRootPackedBVF(*state->reader);
    state->msgs = state->root.Msgs();
    Batch batch;
    batch.state_ = std::move(state);
    return batch;
  } catch (const kj::Exception& e) {
    return platform::Fail("batch is malformed: " + std::string(e.getDescription().cStr()));
  }
}

}  // namespace zyflow
