#include "pkg/schema/text.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <set>
#include <string_view>

namespace schema {

namespace pb = ::google::protobuf;

namespace {

bool Secret(const pb::FieldDescriptor* f) {
  std::string_view n = f->name();
  return n == "password" || n == "apiPassword" || n == "apiToken";
}

class Masked : public pb::TextFormat::FastFieldValuePrinter {
 public:
  void PrintString(const std::string&, pb::TextFormat::BaseTextGenerator* out) const override {
    out->PrintLiteral("\"");
    out->PrintString(kMask);
    out->PrintLiteral("\"");
  }
  void PrintBytes(const std::string& v, pb::TextFormat::BaseTextGenerator* out) const override {
    PrintString(v, out);
  }
};

// Registers the masking printer on every secret field of `type` and of the types it holds.
void MaskSecrets(const pb::Descriptor* type, pb::TextFormat::Printer& printer,
                 std::set<const pb::Descriptor*>& seen) {
  if (!seen.insert(type).second) return;
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* f = type->field(i);
    if (Secret(f) && (f->type() == pb::FieldDescriptor::TYPE_STRING ||
                      f->type() == pb::FieldDescriptor::TYPE_BYTES)) {
      printer.RegisterFieldValuePrinter(f, new Masked());
    } else if (f->message_type() != nullptr) {
      MaskSecrets(f->message_type(), printer, seen);
    }
  }
}

}  // namespace

std::string OneLine(const pb::Message& message) {
  pb::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::set<const pb::Descriptor*> seen;
  MaskSecrets(message.GetDescriptor(), printer, seen);
  std::string out;
  printer.PrintToString(message, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace schema
