/*
 * Drives list expansion end to end: a session is loaded with a fixed set of templates, a list
 * value is assembled byte by byte, wrapped in a message and read, and the translated field is then
 * inspected. A text value means the list was rendered, raw bytes mean it was refused. What
 * happened on the way is seen through the package's log lines, which a capture object redirects to
 * a temporary file for as long as it lives. Templates must be read before the data that refers to
 * them, and both must use observation domain 1.
 */
#include "netflow/ipfix/subtemplate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "netflow/ipfix/ipfix.h"
#include "netflow/ipfix/log.h"
#include "netflow/ipfix/wire_builder.h"
#include "netflow/session/session.h"

namespace netflow::ipfix {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kListTemplate = 400;  // one variable-length element-293 field

// Captures the package's lines in a temporary file, with a clock the test moves.
class LogCapture {
 public:
  // The writer gets a clock fixed at the epoch, so the time in each line is constant, while the
  // second clock, now_, is handed over separately and moves with Advance. The installed lambda
  // holds `this`, so the object must stay where it is until the destructor uninstalls it.
  explicit LogCapture(bool debug = false)
      : file_(std::tmpfile()),
        writer_("ipfix: ", debug, file_, [] { return std::chrono::system_clock::time_point(); }) {
    SetLogForTesting(&writer_, [this] { return now_; });
  }
  ~LogCapture() {
    // Uninstall first: a line written after fclose would go to a closed stream.
    SetLogForTesting(nullptr, nullptr);
    std::fclose(file_);
  }
  void Advance(std::chrono::seconds d) { now_ += d; }
  // The messages written so far, without prefix and time.
  std::vector<std::string> Lines() const {
    // Flush what is buffered, then read from the start, so each call returns the whole log and not
    // just the new lines. Reading runs to the end of the file, which leaves the position where the
    // next line must be appended.
    std::fflush(file_);
    std::rewind(file_);
    std::vector<std::string> out;
    char buf[1 << 16];
    while (std::fgets(buf, sizeof buf, file_) != nullptr) {
      std::string line(buf);
      line.pop_back();
      // The prefix "ipfix: " is 7 characters, so the search starts at the time and stops at the
      // space behind it; the message begins one further.
      out.push_back(line.substr(line.find(' ', 7) + 1));  // after "ipfix: " and the time
    }
    return out;
  }
  size_t Count(std::string_view prefix) const {
    size_t n = 0;
    // rfind with position 0 can match only at the start, which makes it a prefix test; a line with
    // more text behind the prefix still counts.
    for (const auto& l : Lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  // Declared before writer_ because members are initialized in this order and the writer is
  // constructed with the open file.
  std::FILE* file_;
  debug::LineWriter writer_;
  std::chrono::steady_clock::time_point now_{};
};

// A session holding the templates the cases use, under observation domain 1.
void AddTemplates(session::BasicSession& s) {
  // Length 65535 marks a variable-length field. 300 is a fixed 4-byte record of two ports, 302 and
  // 303 carry one variable value each, 304 has an enterprise number, 305 repeats one element, and
  // 310 puts a list behind a port. Template 301 is an options template with scope element 10 and
  // ordinary element 7.
  Bytes d = WireBuilder(1)
                .TemplateSet({{kListTemplate, {{293, 65535}}},
                              {300, {{7, 2}, {11, 2}}},
                              {302, {{70, 65535}}},
                              {303, {{82, 65535}}},
                              {304, {{1, 2, 12345}}},
                              {305, {{8, 4}, {311, 8}, {311, 8}}},
                              {310, {{7, 2}, {293, 65535}}}})
                .OptionsTemplateSet({{301, {{7, 2}}, {{10, 4}}}})
                .Finish();
  // A failed ASSERT returns from this helper only; the calling test runs on without its templates.
  ASSERT_TRUE(Read(d, &s).ok());
}

// An entry of a list: template id, length, records.
Bytes Entry(uint16_t template_id, const Bytes& records) {
  Bytes out;
  PutU16(out, template_id);
  // The length covers the 4 header bytes too: one record of template 300 has 4 bytes, so the entry
  // says 8, and an entry without records says 4.
  PutU16(out, static_cast<uint16_t>(records.size() + 4));
  out.insert(out.end(), records.begin(), records.end());
  return out;
}

Bytes List(const std::vector<Bytes>& entries) {
  // Every list opens with its one semantic byte, so a list without entries is still one byte long
  // and differs from an empty value, which fails to read.
  Bytes out = {3};
  for (const auto& e : entries) out.insert(out.end(), e.begin(), e.end());
  return out;
}

Bytes VariableValue(const Bytes& value) {
  Bytes out;
  // The list field is variable-length in its template, so the value needs its size in front: a
  // 9-byte list becomes 9 followed by the list.
  PutVariableSize(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// One decoded record of kListTemplate carrying a list value; the message keeps the field's bytes.
struct Expanded {
  ReadResult result;
  TranslatedField t;  // its raw-bytes value views the message
};

Expanded Expand(session::BasicSession& s, const Bytes& value) {
  Expanded e;
  // One set with one record whose single field is the list. The datagram is a temporary that ends
  // with this statement, so the result can't rely on it afterwards.
  e.result = Read(WireBuilder(1).DataSet(kListTemplate, VariableValue(value)).Finish(), &s);
  EXPECT_TRUE(e.result.ok()) << e.result.error->What();
  const auto& sets = e.result.message->data_sets;
  // If nothing was decoded, `t` stays default constructed, and the callers' own checks on its
  // value report the case.
  if (e.result.ok() && !sets.empty() && !sets[0].records.empty()) {
    e.t = *sets[0].records[0].fields[0].translated;
  }
  return e;
}

TEST(SubTemplateTest, Renderings) {
  LogCapture log;
  session::BasicSession s;
  AddTemplates(s);
  Bytes ports = {0, 80, 1, 187};
  Bytes other_ports = {0, 22, 0, 53};
  Bytes two_records = ports;
  two_records.insert(two_records.end(), other_ports.begin(), other_ports.end());
  // Six bytes hold one 4-byte record and 2 bytes that are too few for another; those 2 are dropped
  // without failing the list.
  Bytes cut_record = ports;
  cut_record.insert(cut_record.end(), {0, 1});
  Bytes floats = {192, 0, 2,    1,    0x3f, 0xe0, 0,    0,    0,    0,
                  0,   0, 0x3e, 0xe4, 0xf8, 0xb5, 0x88, 0xe3, 0x68, 0xf1};
  const std::string kPorts = R"({"sourceTransportPort":80,"destinationTransportPort":443})";
  struct Case {
    const char* name;
    Bytes value;
    std::string text;
  };
  // Values of templates 302 and 303 begin with their own size byte, such as 2 before ab 01, and it
  // does not appear in the text. The options entry holds a complete 6-byte record, yet its block
  // renders empty. Element 1 of enterprise 12345 has neither name nor value to show, which gives
  // the empty name and the %!q(<nil>) text.
  const std::vector<Case> cases = {
      {"empty entry", List({Entry(300, {})}), "[[]]"},
      {"one record", List({Entry(300, ports)}), "[[" + kPorts + "]]"},
      {"two entries", List({Entry(300, ports), Entry(300, other_ports)}),
       "[[" + kPorts + R"(],[{"sourceTransportPort":22,"destinationTransportPort":53}]])"},
      {"two records", List({Entry(300, two_records)}),
       "[[" + kPorts + R"(,{"sourceTransportPort":22,"destinationTransportPort":53}]])"},
      {"partial record is padding", List({Entry(300, cut_record)}), "[[" + kPorts + "]]"},
      {"semantic byte only", List({}), "[]"},
      {"options template entry", List({Entry(301, {0, 0, 0, 1, 0, 2})}), "[[]]"},
      {"raw bytes", List({Entry(302, {2, 0xab, 0x01})}),
       R"([[{"mplsTopLabelStackSection":"0xab01"}]])"},
      {"quoted text", List({Entry(303, {4, 'a', '"', 0x01, 0xff})}),
       R"([[{"interfaceName":"a\"\x01\xff"}]])"},
      {"element not in the dictionary", List({Entry(304, {0, 0})}), R"([[{"":%!q(<nil>)}]])"},
      {"address and floats", List({Entry(305, floats)}),
       R"([[{"sourceIPv4Address":"192.0.2.1","samplingProbability":0.5,"samplingProbability":1e-05}]])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Expanded e = Expand(s, c.value);
    const TranslatedField& t = e.t;
    ASSERT_TRUE(t.value.has_value());
    EXPECT_EQ(t.name, "subTemplateMultiList");
    // The string alternative shows that the value was replaced; an unexpanded list would still
    // hold raw bytes here.
    ASSERT_TRUE(std::holds_alternative<std::string>(*t.value));
    EXPECT_EQ(std::get<std::string>(*t.value), c.text);
  }
}

TEST(SubTemplateTest, FailuresKeepTheRawValue) {
  session::BasicSession s;
  AddTemplates(s);
  const std::string kEntryFailed = "subTemplateMultiList message failed processing subTemplate ";
  struct Case {
    const char* name;
    Bytes value;
    std::string error;
  };
  // The hand-written values start with semantic byte 3 and template id 1, 44, which is 1 * 256 +
  // 44 = 300. Length 3 is less than the entry's own 4-byte header. Length 20 promises 16 bytes
  // after the header: with 2 left the error ends in unexpected EOF, with none left in EOF. In the
  // last case the first entry is good, but its records are discarded with the list.
  const std::vector<Case> cases = {
      {"empty value", {}, "subTemplateMultiList message - failed reading the semantic value EOF"},
      {"missing template", List({Entry(999, {0, 1, 0, 2})}),
       kEntryFailed +
           "subTemplateMultiList missing subTemplate: observationDomainId 1 templateID 999"},
      {"length 3",
       {3, 1, 44, 0, 3},
       kEntryFailed + "subTemplateMultiList messsage has illegal size 3 bytes. TemplateID 300"},
      {"length beyond the value",
       {3, 1, 44, 0, 20, 0, 80},
       kEntryFailed +
           "subTemplateMultiList message truncated; header says 16 bytes, but message contains "
           "only 2: unexpected EOF"},
      {"length beyond the value, nothing left",
       {3, 1, 44, 0, 20},
       kEntryFailed +
           "subTemplateMultiList message truncated; header says 16 bytes, but message contains "
           "only 0: EOF"},
      {"template id cut short",
       {3, 1},
       kEntryFailed +
           "subTemplateMultiList messsage - failed reading the template ID. error unexpected EOF"},
      {"length cut short",
       {3, 1, 44, 0},
       kEntryFailed +
           "subTemplateMultiList messsage -failed reading the dataset length bytes for template ID "
           "300. error unexpected EOF"},
      {"second entry fails", List({Entry(300, {0, 80, 1, 187}), Entry(999, {0, 1})}),
       kEntryFailed +
           "subTemplateMultiList missing subTemplate: observationDomainId 1 templateID 999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture per case keeps the counts below to the lines of this case.
    LogCapture log;
    Expanded e = Expand(s, c.value);
    const TranslatedField& t = e.t;
    ASSERT_TRUE(t.value.has_value());
    const auto* raw = std::get_if<translate::RawBytes>(&*t.value);
    ASSERT_NE(raw, nullptr);
    // The kept bytes are the complete list from the semantic byte on, without the size prefix that
    // Expand put in front.
    EXPECT_EQ(Bytes(raw->bytes.begin(), raw->bytes.end()), c.value);
    EXPECT_EQ(log.Count("subTemplateMultiList failed " + c.error), 1u);
    EXPECT_EQ(log.Count("replaced"), 0u);
  }
}

TEST(SubTemplateTest, NestedListIsRenderedFirstAndQuoted) {
  LogCapture log;
  session::BasicSession s;
  AddTemplates(s);
  Bytes inner = List({Entry(300, {0, 80, 1, 187})});
  Bytes record = {0, 7};
  // The inner list is 1 + 8 = 9 bytes and gets its size prefix because the second field of
  // template 310 is variable-length. The outer record is thus 2 + 1 + 9 = 12 bytes.
  Bytes inner_value = VariableValue(inner);
  record.insert(record.end(), inner_value.begin(), inner_value.end());
  Expanded e = Expand(s, List({Entry(310, record)}));
  const TranslatedField& t = e.t;
  // By the time the outer record is rendered, the inner field already holds text, so it is quoted
  // like other text and its quotes are escaped.
  EXPECT_EQ(
      std::get<std::string>(*t.value),
      R"([[{"sourceTransportPort":7,"subTemplateMultiList":"[[{\"sourceTransportPort\":80,\"destinationTransportPort\":443}]]"}]])");
  // Each level logs its own replacement: the first line is the inner one.
  auto lines = log.Lines();
  std::vector<std::string> replaced;
  for (const auto& l : lines) {
    if (l.rfind("replaced subTemplateMultiList translated value ", 0) == 0) replaced.push_back(l);
  }
  // The second replacement line is held back by the rate limit.
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(
      replaced[0],
      R"(replaced subTemplateMultiList translated value [[{"sourceTransportPort":80,"destinationTransportPort":443}]])");
}

TEST(SubTemplateTest, LinesAreWrittenWithoutDebugAndRateLimited) {
  LogCapture log;
  session::BasicSession s;
  AddTemplates(s);
  auto entries = kit::legacy::metrics::NewMeter();
  auto held_back = kit::legacy::metrics::NewMeter();
  AlwaysLineMeters meters;
  meters.entries = entries;
  meters.held_back = held_back;
  SetAlwaysLineMeters(meters);
  // The counts carry over from earlier tests in the process, so the checks compare differences.
  const auto before = GetAlwaysLineCounts();
  // Two of the three entries have no records. They count as entries but produce no "found" line,
  // which is why two expansions give 6 entries and only 2 found.
  Bytes value = List({Entry(300, {0, 80, 1, 187}), Entry(300, {}), Entry(300, {})});
  Expand(s, value);
  Expand(s, value);
  EXPECT_EQ(
      log.Lines(),
      (std::vector<std::string>{
          "template ID 300, length 8",
          "found subTemplate: id=300 fields=2 (id=7 length=2,id=11 length=2)",
          R"(replaced subTemplateMultiList translated value [[{"sourceTransportPort":80,"destinationTransportPort":443}],[],[]])",
      }));
  auto counts = GetAlwaysLineCounts();
  EXPECT_EQ(counts.entries - before.entries, 6u);
  EXPECT_EQ(counts.found - before.found, 2u);
  EXPECT_EQ(counts.replaced - before.replaced, 2u);
  // Ten lines were due, 6 + 2 + 2, and one of each kind was written, which leaves 7: 5 entry
  // lines, 1 found and 1 replaced.
  EXPECT_EQ(counts.suppressed - before.suppressed, 7u);
  EXPECT_EQ(entries->Count(), 6);
  EXPECT_EQ(held_back->Count(), 7);
  // Detach the meters, so that the expansion below and later tests no longer report to them.
  SetAlwaysLineMeters({});
  // A minute later each kind shows again, telling how many were held back.
  log.Advance(kAlwaysLineInterval);
  // An entry without records brings up just two of the three kinds. The "found" line held back
  // earlier stays unreported, and the log grows from 3 lines to 5.
  Expand(s, List({Entry(300, {})}));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], "template ID 300, length 4 (5 similar lines held back)");
  EXPECT_EQ(lines[4],
            "replaced subTemplateMultiList translated value [[]] (1 similar lines held back)");
}

TEST(SubTemplateTest, DebugWritesEveryLine) {
  LogCapture log(/*debug=*/true);
  session::BasicSession s;
  AddTemplates(s);
  Bytes value = List({Entry(300, {}), Entry(300, {})});
  Expand(s, value);
  Expand(s, value);
  // Two entries in each of two expansions: with debug on, repeats are not held back even though
  // the clock stands still.
  EXPECT_EQ(log.Count("template ID 300, length 4"), 4u);
  EXPECT_EQ(log.Count("replaced subTemplateMultiList translated value [[],[]]"), 2u);
}

// A list nested `levels` deep through kListTemplate, the innermost one empty.
Bytes Nested(int levels) {
  // Nested(1) is the bare empty list and each pass wraps it once more. A wrap adds 6 bytes while
  // sizes stay below 255: semantic byte, entry header and a one-byte size.
  Bytes value = List({});
  for (int i = 1; i < levels; ++i) value = List({Entry(kListTemplate, VariableValue(value))});
  return value;
}

TEST(SubTemplateTest, NestingDepthIsBounded) {
  session::BasicSession s;
  AddTemplates(s);
  {
    LogCapture log;
    // The limit itself is still allowed; one level more, below, fails.
    Expanded e = Expand(s, Nested(kMaxSubTemplateDepth));
    const TranslatedField& t = e.t;
    ASSERT_TRUE(std::holds_alternative<std::string>(*t.value));
    // Each outer level escapes the text of the inner ones again, so the full text is mostly
    // backslashes and just its first 28 characters are compared.
    EXPECT_EQ(std::get<std::string>(*t.value).substr(0, 28), R"([[{"subTemplateMultiList":"[)");
    EXPECT_EQ(log.Count("subTemplateMultiList failed"), 0u);
  }
  LogCapture log;
  Bytes deep = Nested(kMaxSubTemplateDepth + 1);
  Expanded e = Expand(s, deep);
  const TranslatedField& t = e.t;
  const auto* raw = std::get_if<translate::RawBytes>(&*t.value);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->bytes.size(), deep.size());
  // The first count takes every failure line and the second just the depth error. Both being 1
  // means that the inner levels report nothing of their own.
  EXPECT_EQ(log.Count("subTemplateMultiList failed "), 1u);
  EXPECT_EQ(
      log.Count("subTemplateMultiList failed subTemplateMultiList nested deeper than 8 levels"),
      1u);
}

TEST(SubTemplateTest, SelfContainingTemplateInAFullMessage) {
  session::BasicSession s;
  AddTemplates(s);
  LogCapture log;
  // About eight thousand levels, as deep as a message of 65535 bytes allows, built from the
  // innermost list outwards in reverse byte order.
  Bytes reversed = {3};
  // What is subtracted is the message header (16), the set header (4), the size prefix of the
  // outermost list (3) and one more level (8). The loop ends at 65505 bytes, and 23 bytes of
  // framing make a datagram of 65528, within the 16-bit length.
  while (reversed.size() < 65535 - 16 - 4 - 3 - 8) {
    const size_t inner = reversed.size();
    const size_t entry = 4 + 3 + inner;
    // Read backwards this is semantic byte, template id, entry length, 255 and the inner size. The
    // first pass has inner = 1 and entry = 8, giving 3, 1, 144, 0, 8, 255, 0, 1 in front of the
    // innermost 3. The long size form is used even for small sizes, so each level costs exactly 8
    // bytes.
    for (uint8_t b : {uint8_t(inner & 0xff), uint8_t(inner >> 8), uint8_t(255),
                      uint8_t(entry & 0xff), uint8_t(entry >> 8), uint8_t(kListTemplate & 0xff),
                      uint8_t(kListTemplate >> 8), uint8_t(3)}) {
      reversed.push_back(b);
    }
  }
  Bytes value(reversed.rbegin(), reversed.rend());
  Bytes datagram = WireBuilder(1).DataSet(kListTemplate, VariableValue(value)).Finish();
  // Guards the test itself: a much shorter message would not exercise the deep nesting.
  ASSERT_GT(datagram.size(), 65000u);
  ReadResult r = Read(datagram, &s);
  ASSERT_TRUE(r.ok()) << r.error->What();
  const auto& t = *r.message->data_sets[0].records[0].fields[0].translated;
  EXPECT_TRUE(std::holds_alternative<translate::RawBytes>(*t.value));
  // Thousands of levels must still end in a single error line, not one for each level.
  EXPECT_EQ(log.Count("subTemplateMultiList failed"), 1u);
}

TEST(SubTemplateTest, RenderingLengthIsBounded) {
  session::BasicSession s;
  AddTemplates(s);
  LogCapture log;
  // 20000 control bytes render as 80000 characters of escapes.
  Bytes name(20000, 0x01);
  // The entry is 4 + 3 + 20000 = 20007 bytes, the length logged below. It decodes without trouble;
  // the failure comes when each byte turns into the four characters \x01 and passes 65536.
  Bytes value = List({Entry(303, VariableValue(name))});
  Expanded e = Expand(s, value);
  EXPECT_TRUE(std::holds_alternative<translate::RawBytes>(*e.t.value));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "template ID 303, length 20007",
                             "found subTemplate: id=303 fields=1 (id=82 length=65535)",
                             "subTemplateMultiList failed subTemplateMultiList rendering longer "
                             "than 65536 bytes"}));
  // Inside a nested list the bound fails the outermost list only.
  Bytes record = {0, 7};
  Bytes inner = VariableValue(value);
  record.insert(record.end(), inner.begin(), inner.end());
  // Installing a second capture redirects the lines, so the first one's are not counted. It is
  // destroyed before the first, in reverse order of declaration.
  LogCapture nested_log;
  e = Expand(s, List({Entry(310, record)}));
  EXPECT_TRUE(std::holds_alternative<translate::RawBytes>(*e.t.value));
  EXPECT_EQ(nested_log.Count("subTemplateMultiList failed"), 1u);
}

TEST(SubTemplateTest, UnmarshalAndRenderDirectly) {
  LogCapture log;
  session::BasicSession s;
  AddTemplates(s);
  Translate translator(s);
  Bytes value = List({Entry(300, {0, 80, 1, 187})});
  Field field;
  field.bytes = value;
  // Domain 1 is where AddTemplates put the templates, so another number would find none. The list
  // keeps just a pointer, so `field` has to outlive the Unmarshal call.
  SubTemplateMultiList list{1, &field, {}};
  ASSERT_TRUE(list.Unmarshal(translator));
  ASSERT_EQ(list.sub_template_data_sets.size(), 1u);
  const auto& set = list.sub_template_data_sets[0];
  EXPECT_EQ(set.template_id, 300);
  // The block's length includes its 4-byte header, and the list's observation domain has been
  // handed down to the data set.
  EXPECT_EQ(set.data_set.header.length, 8);
  EXPECT_EQ(set.data_set.observation_domain_id, 1u);
  ASSERT_EQ(set.data_set.records.size(), 1u);
  auto text = MarshalToJsonString(list.sub_template_data_sets);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"([[{"sourceTransportPort":80,"destinationTransportPort":443}]])");
}

}  // namespace
}  // namespace netflow::ipfix
