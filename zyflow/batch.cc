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

// Unpacks the whole packed stream into words, refusing to grow past `max_words`.
platform::Result<std::vector<uint64_t>> Unpack(std::span<const uint8_t> packed,
                                               uint64_t max_words) {
  kj::ArrayInputStream input(kj::arrayPtr(packed.data(), packed.size()));
  capnp::_::PackedInputStream unpacker(input);
  constexpr size_t kChunkWords = 8192;
  std::vector<uint64_t> words;
  while (true) {
    if (words.size() >= max_words) {
      // Only an error when the input still has something to give.
      uint64_t probe;
      if (unpacker.tryRead(&probe, 0, sizeof(probe)) == 0) break;
      return platform::Fail("batch is larger than " + std::to_string(max_words) +
                            " words unpacked");
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(kChunkWords, max_words - words.size()));
    size_t old = words.size();
    words.resize(old + want);
    size_t got = unpacker.tryRead(words.data() + old, 0, want * sizeof(uint64_t));
    words.resize(old + got / sizeof(uint64_t));
    if (got < want * sizeof(uint64_t)) break;
  }
  return words;
}

}  // namespace

void AppendPacked(Message& message, std::string& out) {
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
    kj::ArrayPtr<const capnp::word> flat(
        reinterpret_cast<const capnp::word*>(state->words.data()), state->words.size());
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
