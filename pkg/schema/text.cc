/*
 * Renders a message as one line of text with its credential values hidden. OneLine first walks the
 * message's type, attaching a masking printer to the string and bytes fields whose folded names
 * are in a fixed list, and only then prints. The values are therefore replaced while the text is
 * being built, and the message itself is left unchanged.
 */
#include "pkg/schema/text.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <string_view>

namespace schema {

namespace pb = ::google::protobuf;

namespace {

// Credential names, lower case without separators.
constexpr std::array<std::string_view, 27> kCredentialNames = {
    "password",     "passwd",         "passphrase",     "apipassword", "authpassword",
    "privpassword", "authpassphrase", "privpassphrase", "privatekey",  "authkey",
    "privkey",      "apikey",         "secretkey",      "token",       "apitoken",
    "accesstoken",  "refreshtoken",   "authtoken",      "bearertoken", "provisioningtoken",
    "secret",       "clientsecret",   "sharedsecret",   "community",   "snmpcommunity",
    "credential",   "credentials",
};

bool Secret(const pb::FieldDescriptor* f) { return IsCredentialField(f->name()); }

// Ignores the value it is given, so the output does not even show a secret's length.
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
  // A type that holds itself, directly or through others, would recurse without end if visited
  // twice.
  if (!seen.insert(type).second) return;
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* f = type->field(i);
    if (Secret(f) && (f->type() == pb::FieldDescriptor::TYPE_STRING ||
                      f->type() == pb::FieldDescriptor::TYPE_BYTES)) {
      // `seen` admits each type once, so a field is registered once; the printer then owns the
      // object.
      printer.RegisterFieldValuePrinter(f, new Masked());
    } else if (f->message_type() != nullptr) {
      MaskSecrets(f->message_type(), printer, seen);
    }
  }
}

}  // namespace

// "Private_Key" folds to "privatekey", which is listed; "public_key" folds to "publickey", which
// is not.
bool IsCredentialField(std::string_view name) {
  std::string folded;
  folded.reserve(name.size());
  for (char c : name) {
    if (c == '_' || c == '-') continue;
    // std::tolower is undefined for negative values, which a plain char above 0x7f can be.
    folded.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return std::find(kCredentialNames.begin(), kCredentialNames.end(), folded) !=
         kCredentialNames.end();
}

std::string OneLine(const pb::Message& message) {
  pb::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::set<const pb::Descriptor*> seen;
  MaskSecrets(message.GetDescriptor(), printer, seen);
  std::string out;
  // Single-line mode leaves a space after the last field, which the loop below trims.
  printer.PrintToString(message, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace schema
