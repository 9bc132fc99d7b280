/*
 * Drives the decoder with handmade datagrams. Framing errors go through the library's own lookup,
 * while the dispatch cases supply a lookup that returns FakeRead, which keeps its arguments in a
 * global for the test to compare. The last case uses the decoder through the session interface.
 */
#include "netflow/decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netflow/read/read.h"

namespace netflow {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(DecoderTest, FrameErrors) {
  // The version is big-endian: 0x0a 0x00 is 10 * 256 = 2560, which a byte-swapped read would take
  // for 10.
  const struct {
    const char* name;
    Bytes input;
    const char* error;
  } cases[] = {
      {"empty", {}, "failed to read netflow version number: EOF"},
      {"one byte", {0x00}, "failed to read netflow version number: unexpected EOF"},
      {"version 8", {0x00, 0x08}, "netflow: unsupported version 8"},
      {"version 11", {0x00, 0x0b, 1, 2, 3}, "netflow: unsupported version 11"},
      {"version 2560", {0x0a, 0x00}, "netflow: unsupported version 2560"},
      {"version 65535", {0xff, 0xff}, "netflow: unsupported version 65535"},
  };
  Decoder d = NewDecoder(session::New());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult r = d.Read(c.input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->What(), c.error);
    EXPECT_EQ(r.message, nullptr);
  }
}

TEST(DecoderTest, VersionErrorsKeepTheReadersEofKinds) {
  Decoder d = NewDecoder(session::New());
  Bytes one = {0};
  // The wrapped error must still match its cause, so callers can tell an empty datagram from a
  // cut-off one without comparing texts.
  EXPECT_TRUE(d.Read({}).error->Is(read::kEof));
  EXPECT_TRUE(d.Read(one).error->Is(read::kUnexpectedEof));
}

// A stand-in version decoder that records what it was given.
struct Seen {
  Bytes datagram;
  session::Session* session = nullptr;
};
Seen seen;

struct FakeMessage {
  uint16_t first_word;
  size_t length;
};

ReadResult FakeRead(std::span<const uint8_t> datagram, session::Session* s) {
  seen.datagram.assign(datagram.begin(), datagram.end());
  seen.session = s;
  // Loading two bytes without a length check relies on Read, which calls a version decoder only
  // once the version has been read.
  FakeMessage m{read::LoadBig16(datagram.data()), datagram.size()};
  // More than 4 bytes gives a message together with an error, as when decoding fails partway.
  if (datagram.size() > 4) return {MakeMessage(10, m), platform::Error("decoded only a part")};
  return {MakeMessage(10, m), std::nullopt};
}

TEST(DecoderTest, VersionDecoderSeesTheWholeDatagram) {
  auto s = session::New();
  Decoder d(s, [](uint16_t v) -> VersionReader { return v == 10 ? &FakeRead : nullptr; });
  Bytes input = {0x00, 0x0a, 0x00, 0x10};
  ReadResult r = d.Read(input);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(seen.datagram, input);
  EXPECT_EQ(seen.session, s.get());
  ASSERT_NE(r.message, nullptr);
  EXPECT_EQ(r.message->Version(), 10);
  const FakeMessage* m = r.As<FakeMessage>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->first_word, 10);
  EXPECT_EQ(m->length, 4u);
  // As matches the exact wrapped type, so asking for int gives null although a message is present.
  EXPECT_EQ(r.As<int>(), nullptr);

  // Version 9 reads correctly, but this lookup returns null for it, so FakeRead is not called.
  EXPECT_FALSE(d.Read(Bytes{0x00, 0x09}).ok());
}

TEST(DecoderTest, PartialMessageComesBackWithTheError) {
  Decoder d(session::New(), [](uint16_t) -> VersionReader { return &FakeRead; });
  // Six bytes take FakeRead's partial path, and the length of 6 shows that Read passed the message
  // on along with the error.
  ReadResult r = d.Read(Bytes{0, 10, 0, 0, 0, 0});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->What(), "decoded only a part");
  ASSERT_NE(r.As<FakeMessage>(), nullptr);
  EXPECT_EQ(r.As<FakeMessage>()->length, 6u);
}

TEST(DecoderTest, StandsInForItsSession) {
  struct Tmpl : session::Template {
    uint16_t ID() const override { return 300; }
    std::string_view KindName() const override { return "test.Tmpl"; }
  };
  auto s = session::New();
  Decoder d = NewDecoder(s);
  // Calls through the base reference must reach s itself, since the decoder keeps no templates of
  // its own. The same template id under source 5 stays unknown.
  session::Session& as_session = d;
  auto t = std::make_shared<Tmpl>();
  as_session.AddTemplate(4, t);
  EXPECT_EQ(s->GetTemplate(4, 300), t);
  EXPECT_EQ(d.GetTemplate(4, 300), t);
  EXPECT_EQ(d.GetTemplate(5, 300), nullptr);
  EXPECT_EQ(d.GetSession(), s);
}

}  // namespace
}  // namespace netflow
