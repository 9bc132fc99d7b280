// The JSON and literal forms of BVF and Custom. Both visit every field in ordinal order with the
// value its getter returns and print values as a JSON encoder does; they differ only in framing.
#include <charconv>
#include <cmath>
#include <string>
#include <type_traits>

#include "zyflow/json_text.h"
#include "zyflow/zyflow.h"

namespace zyflow {
namespace {

// A threshold for flushing, not a limit: the size is tested only between pieces, so one long text
// can take the buffer far past it.
constexpr size_t kBufferSize = 4096;

// Selects brackets, name quoting and member separators. Values print the same way in both forms.
enum class Form { kJSON, kLiteral };

// Builds a text form in a buffer and hands it to the sink, if any, whenever it holds a full
// buffer's worth, and at the end.
class FormWriter {
 public:
  FormWriter(Form form, std::ostream* sink) : form_(form), sink_(sink) {
    // Twice the threshold leaves room for a piece that starts just below it, so moderate overshoot
    // needs no reallocation.
    if (sink_ != nullptr) out_.reserve(2 * kBufferSize);
  }

  // The append functions hold this reference across calls to Key and MaybeFlush, so a flush has to
  // empty the string in place.
  std::string& out() { return out_; }
  Form form() const { return form_; }

  void Open() { out_.push_back(form_ == Form::kJSON ? '{' : '('); }
  void Close() { out_.push_back(form_ == Form::kJSON ? '}' : ')'); }
  // Starts a member: the separator unless it is the first, then its name.
  void Key(const char* name, bool first) {
    if (form_ == Form::kJSON) {
      if (!first) out_.push_back(',');
      out_.push_back('"');
      out_.append(name);
      out_.append("\":");
    } else {
      if (!first) out_.append(", ");
      out_.append(name);
      out_.append(" = ");
    }
  }

  // Without a sink this does nothing, and the whole text stays in the buffer for Take.
  platform::Status MaybeFlush() {
    return sink_ != nullptr && out_.size() >= kBufferSize ? Flush() : platform::Ok();
  }
  platform::Status Flush() {
    if (sink_ == nullptr || out_.empty()) return platform::Ok();
    sink_->write(out_.data(), static_cast<std::streamsize>(out_.size()));
    // The buffer is emptied before the stream is checked, so text from a failed write is dropped
    // and a later Flush does not send it again.
    out_.clear();
    if (!*sink_) return platform::Fail("zyflow: writing the text form failed");
    return platform::Ok();
  }
  // Moves the text out, so it has to be the last use of the writer.
  std::string Take() { return std::move(out_); }

 private:
  Form form_;
  std::ostream* sink_;
  std::string out_;
};

template <typename T>
void AppendScalar(std::string& out, T v) {
  if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else {
    // The longest values, the largest uint64_t and the smallest int64_t with its sign, take 20
    // characters. For uint8_t, to_chars prints the number, not a character: 255 becomes "255".
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, end);
  }
}

void AppendData(std::string& out, Bytes data) {
  // Only a null pointer prints as null. Data of length zero with a non-null pointer prints as "".
  if (data.data() == nullptr) {
    out.append("null");
    return;
  }
  out.push_back('"');
  AppendBase64(out, data);
  out.push_back('"');
}

// Expects a value that AppendFloat32 refused. A finite one would be reported as an infinity by its
// sign.
platform::Status UnsupportedFloat(float f) {
  const char* text = std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf");
  return platform::Fail(std::string("json: unsupported value: ") + text);
}

// Returns early on an unsupported float, leaving the brackets it opened unclosed, so after a
// failure the buffer holds a truncated form. It never flushes itself; that is left to the callers.
platform::Status AppendCustom(FormWriter& w, const Custom& c) {
  std::string& out = w.out();
  w.Open();
  w.Key("id", true);
  AppendScalar(out, c.Id());
  w.Key("value", false);
  w.Open();
  CustomValue v = c.Value();
  switch (v.Which()) {
    case CUSTOMVALUE_UINT32VAL:
      w.Key("uint32Val", true);
      AppendScalar(out, v.Uint32Val());
      break;
    case CUSTOMVALUE_FLOAT32VAL:
      w.Key("float32Val", true);
      if (!AppendFloat32(out, v.Float32Val())) return UnsupportedFloat(v.Float32Val());
      break;
    case CUSTOMVALUE_STRVAL:
      w.Key("strVal", true);
      AppendJSONString(out, v.StrVal());
      break;
    case CUSTOMVALUE_UINT64VAL:
      w.Key("uint64Val", true);
      AppendScalar(out, v.Uint64Val());
      break;
    case CUSTOMVALUE_ADDRVAL:
      w.Key("addrVal", true);
      AppendData(out, v.AddrVal());
      break;
    case CUSTOMVALUE_UINT16VAL:
      w.Key("uint16Val", true);
      AppendScalar(out, v.Uint16Val());
      break;
    case CUSTOMVALUE_UINT8VAL:
      w.Key("uint8Val", true);
      AppendScalar(out, v.Uint8Val());
      break;
    default:  // a member this reader does not know: an empty value
      break;
  }
  w.Close();
  w.Key("isDimension", false);
  AppendScalar(out, c.IsDimension());
  w.Close();
  return platform::Ok();
}

platform::Status AppendCustomList(FormWriter& w, const Custom_List& list) {
  w.out().push_back('[');
  // Elements are separated by ", " in both forms, although JSON members are separated by a bare
  // comma.
  for (int i = 0; i < list.Len(); ++i) {
    if (i > 0) w.out().append(", ");
    if (auto st = AppendCustom(w, list.At(i)); !st) return st;
    // Flushing after each element keeps a long list from collecting in memory: the buffer passes
    // the threshold by at most about one element.
    if (auto st = w.MaybeFlush(); !st) return st;
  }
  w.out().push_back(']');
  return platform::Ok();
}

platform::Status AppendBVF(FormWriter& w, const BVF& r) {
  std::string& out = w.out();
  bool first = true;
  w.Open();
// The field table passes the key as a bare token, so #key yields the printed name. Each of these
// macros clears `first` after Key, so a separator precedes every field but the first.
#define ZYFLOW_FORM_SCALAR(type, Name, key) \
  w.Key(#key, first);                       \
  first = false;                            \
  AppendScalar<type>(out, r.Name());
// Texts have no fixed length, so a flush check follows each one. The `return` in the macro leaves
// AppendBVF itself.
#define ZYFLOW_FORM_TEXT(Name, key) \
  w.Key(#key, first);               \
  first = false;                    \
  AppendJSONString(out, r.Name());  \
  if (auto st = w.MaybeFlush(); !st) return st;
// There is no flush check here: the bytes wait for the next text or list, or for the final Flush.
#define ZYFLOW_FORM_DATA(Name, key) \
  w.Key(#key, first);               \
  first = false;                    \
  AppendData(out, r.Name());
#define ZYFLOW_FORM_LIST(Name, key) \
  w.Key(#key, first);               \
  first = false;                    \
  if (auto st = AppendCustomList(w, r.Name()); !st) return st;
  ZYFLOW_BVF_FIELDS(ZYFLOW_FORM_SCALAR, ZYFLOW_FORM_TEXT, ZYFLOW_FORM_DATA, ZYFLOW_FORM_LIST)
#undef ZYFLOW_FORM_SCALAR
#undef ZYFLOW_FORM_TEXT
#undef ZYFLOW_FORM_DATA
#undef ZYFLOW_FORM_LIST
  w.Close();
  return platform::Ok();
}

template <typename T, typename Append>
platform::Status WriteForm(Form form, std::ostream& sink, const T& value, Append append) {
  FormWriter w(form, &sink);
  auto status = append(w, value);
  // The flush runs even when append failed, and append's error then takes precedence over the
  // flush result.
  auto flushed = w.Flush();  // what was written before a failure stays written
  return status ? flushed : status;
}

template <typename T, typename Append>
platform::Result<std::string> MarshalForm(Form form, const T& value, Append append) {
  FormWriter w(form, nullptr);
  // On failure the partial text is discarded with the writer, unlike in WriteForm.
  if (auto status = append(w, value); !status) return tl::unexpected(status.error());
  return w.Take();
}

}  // namespace

// AppendCustom does not flush on its own, so a lone Custom reaches the sink in a single write at
// the end.
platform::Status Custom::WriteJSON(std::ostream& sink) const {
  return WriteForm(Form::kJSON, sink, *this, AppendCustom);
}
platform::Result<std::string> Custom::MarshalJSON() const {
  return MarshalForm(Form::kJSON, *this, AppendCustom);
}
platform::Status Custom::WriteCapLit(std::ostream& sink) const {
  return WriteForm(Form::kLiteral, sink, *this, AppendCustom);
}
platform::Result<std::string> Custom::MarshalCapLit() const {
  return MarshalForm(Form::kLiteral, *this, AppendCustom);
}

platform::Status BVF::WriteJSON(std::ostream& sink) const {
  return WriteForm(Form::kJSON, sink, *this, AppendBVF);
}
platform::Result<std::string> BVF::MarshalJSON() const {
  return MarshalForm(Form::kJSON, *this, AppendBVF);
}
platform::Status BVF::WriteCapLit(std::ostream& sink) const {
  return WriteForm(Form::kLiteral, sink, *this, AppendBVF);
}
platform::Result<std::string> BVF::MarshalCapLit() const {
  return MarshalForm(Form::kLiteral, *this, AppendBVF);
}

}  // namespace zyflow
