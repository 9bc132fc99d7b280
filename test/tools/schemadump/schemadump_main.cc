// schemadump: inspects the registered schemas after the program's schema start-up.
//
//   schemadump [--bad-pattern] COMMAND [ARGS...]
//     files                  registered files, in registration order
//     fields TYPE            fields in declaration order: number, label, name, type, oneof,
//                            JSON name
//     encode TYPE            the message read from standard input (text format, or JSON when
//                            it begins with "{") as hex
//     decode TYPE HEX        the message as one line of text, then as one line of JSON
//     recode TYPE HEX        the message decoded and encoded again, as hex (unknown fields kept)
//     script                 one command per line of standard input, fields separated by tabs
//                            (an encode's input text is the field after its TYPE), each
//                            command's output, and its error output, followed by the line
//                            "\x1d<exit status>"
//     enum ENUM [NUMBER...]  the values in declaration order, or the text of each number
//     descriptor TYPE        the index path of a message or enum and its file's gzip copy
//     descset                every registered file as a FileDescriptorSet, binary, on stdout
//     patterns               the REST path patterns compiled at start-up
//     pattern TEMPLATE...    compiles templates: op codes, pool and verb
//     filters                the query-parameter filters built at start-up
//     bindings               every HTTP rule of the registered services, read back from the
//                            descriptors: service, method, binding index, verb, template, body
//                            and the OpenAPI operation id
//   Records of the older runtime's registry (pkg/schema/records.h):
//     files                  also lists that registry's records, map types and files in order
//     decode TYPE HEX        the compact text, the literal text, "size N" and "encoding HEX"
//                            (the record encoded again), or the decode error and exit 1
//     equal TYPE HEX HEX     decodes both and prints true or false
//     descriptor TYPE        the record's index path and its file's gzip copy
//     file PATH              a registered file's message and enum counts (nested ones
//                            included), its extensions and its services with their methods
//                            and the options each has set
//     owner NAME             the registered file that declares a full name (a message, an
//                            enum, an extension or a service), or exit 1 when none does
//   --bad-pattern (tests only) adds a pattern that does not compile to the start-up.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/schema/enums.h"
#include "pkg/schema/legacy.h"
#include "pkg/schema/package.h"
#include "pkg/schema/records.h"
#include "pkg/schema/registry.h"
#include "pkg/schema/rest.h"
#include "pkg/schema/text.h"
#include "schemas/start.h"

namespace {

namespace pb = ::google::protobuf;

int Usage() {
  std::fprintf(stderr,
               "usage: schemadump [--bad-pattern] files | fields TYPE | encode TYPE | decode TYPE "
               "HEX | recode TYPE HEX | enum ENUM [NUMBER...] | descriptor TYPE | descset | "
               "patterns | pattern "
               "TEMPLATE... | filters | bindings | file PATH | owner NAME | script\n");
  return 2;
}

int Fail(const std::string& msg) {
  std::fprintf(stderr, "schemadump: %s\n", msg.c_str());
  return 1;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool Unhex(const std::string& in, std::string* out) {
  std::string digits;
  for (char c : in) {
    if (c == ' ' || c == ':' || c == '\n' || c == '\t') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  if (digits.size() % 2 != 0) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    out->push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return true;
}

const char* Label(const pb::FieldDescriptor* f) {
  if (f->is_map()) return "map";
  if (f->is_repeated()) return "repeated";
  if (f->is_required()) return "required";
  return f->has_presence() && !f->containing_oneof() && f->message_type() == nullptr ? "optional"
                                                                                     : "singular";
}

std::string TypeName(const pb::FieldDescriptor* f) {
  if (f->message_type() != nullptr) return f->message_type()->full_name();
  if (f->enum_type() != nullptr) return f->enum_type()->full_name();
  return f->type_name();
}

std::string Path(const std::vector<int>& path) {
  std::string out;
  for (int i : path) out += (out.empty() ? "" : " ") + std::to_string(i);
  return out;
}

std::unique_ptr<pb::Message> New(const pb::Descriptor* d) {
  const pb::Message* proto = pb::MessageFactory::generated_factory()->GetPrototype(d);
  return std::unique_ptr<pb::Message>(proto->New());
}

std::string Json(const pb::Message& m) {
  std::string out;
  auto st = pb::util::MessageToJsonString(m, &out);
  if (!st.ok()) return "error: " + std::string(st.message());
  return out;
}

void PrintPattern(const std::string& name, const schema::Pattern& p) {
  std::string ops;
  for (const schema::Op& op : p.ops) {
    ops += (ops.empty() ? "" : ", ") + std::to_string(static_cast<int>(op.code)) + " " +
           std::to_string(op.operand);
  }
  std::string pool;
  for (const std::string& s : p.pool) pool += (pool.empty() ? "\"" : ", \"") + s + "\"";
  std::printf("%s%sops [%s] pool [%s] verb \"%s\"\n", name.c_str(), name.empty() ? "" : ": ",
              ops.c_str(), pool.c_str(), p.verb.c_str());
}

// Commands on the older runtime's records; -1 when `args` is not one of them.
int RunRecords(const std::vector<std::string>& args) {
  const schema::LegacyRegistry& legacy = schema::LegacyRegistry::Global();
  const std::string& cmd = args[0];
  if (args.size() < 2) return -1;
  std::unique_ptr<schema::AnyRecord> rec = legacy.New(args[1]);
  if (rec == nullptr) return -1;
  auto decode = [&](schema::AnyRecord& r, const std::string& hex) -> int {
    std::string bytes;
    if (!Unhex(hex, &bytes)) return Fail("bad hex");
    auto st = r.Unmarshal({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    if (!st) return Fail(st.error().What());
    return 0;
  };
  if (cmd == "decode" && args.size() == 3) {
    if (int rc = decode(*rec, args[2]); rc != 0) return rc;
    auto out = rec->Marshal();
    if (!out) return Fail(out.error().What());
    std::printf("%s\n%s\nsize %zu\nencoding %s\n", rec->String().c_str(),
                rec->LiteralString().c_str(), rec->Size(),
                Hex(std::string(out->begin(), out->end())).c_str());
    return 0;
  }
  if (cmd == "equal" && args.size() == 4) {
    std::unique_ptr<schema::AnyRecord> other = legacy.New(args[1]);
    if (int rc = decode(*rec, args[2]); rc != 0) return rc;
    if (int rc = decode(*other, args[3]); rc != 0) return rc;
    std::printf("%s\n", rec->Equal(*other) ? "true" : "false");
    return 0;
  }
  if (cmd == "descriptor" && args.size() == 2) {
    schema::LegacyDescriptor d = rec->Descriptor();
    std::printf("path %s\ngzip %s\n", Path(d.path).c_str(), Hex(*d.gzip).c_str());
    return 0;
  }
  return -1;
}

void PrintLegacyEntries() {
  for (const auto& e : schema::LegacyRegistry::Global().Entries()) {
    std::printf("%s\n", e.name.c_str());
  }
}

int CountMessages(const pb::Descriptor* m) {
  int n = 1;
  for (int i = 0; i < m->nested_type_count(); ++i) n += CountMessages(m->nested_type(i));
  return n;
}

int CountEnums(const pb::Descriptor* m) {
  int n = m->enum_type_count();
  for (int i = 0; i < m->nested_type_count(); ++i) n += CountEnums(m->nested_type(i));
  return n;
}

// One line per option field set on `options` (extensions included, present even when they
// hold their zero value), as "<indent>option <full name> = <value>".
void PrintOptions(const pb::Message& options, const char* indent) {
  pb::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::vector<const pb::FieldDescriptor*> fields;
  options.GetReflection()->ListFields(options, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    std::string value;
    if (f->is_repeated()) {
      for (int i = 0; i < options.GetReflection()->FieldSize(options, f); ++i) {
        std::string one;
        printer.PrintFieldValueToString(options, f, i, &one);
        value += (value.empty() ? "" : ", ") + one;
      }
    } else {
      printer.PrintFieldValueToString(options, f, -1, &value);
    }
    while (!value.empty() && value.back() == ' ') value.pop_back();
    std::printf("%soption %s = %s\n", indent, f->full_name().c_str(), value.c_str());
  }
}

int RunFile(const std::string& path, const schema::Registry& reg) {
  const pb::FileDescriptor* file = reg.FindFile(path);
  if (file == nullptr) return Fail("no file " + path);
  int messages = 0;
  int enums = file->enum_type_count();
  for (int i = 0; i < file->message_type_count(); ++i) {
    messages += CountMessages(file->message_type(i));
    enums += CountEnums(file->message_type(i));
  }
  std::printf("messages %d\nenums %d\n", messages, enums);
  for (int i = 0; i < file->extension_count(); ++i) {
    const pb::FieldDescriptor* x = file->extension(i);
    std::printf("extension %s %d %s %s json=%s\n", x->full_name().c_str(), x->number(),
                x->containing_type()->full_name().c_str(), TypeName(x).c_str(),
                x->json_name().c_str());
  }
  for (int s = 0; s < file->service_count(); ++s) {
    const pb::ServiceDescriptor* service = file->service(s);
    std::printf("service %s methods %d\n", service->full_name().c_str(), service->method_count());
    PrintOptions(service->options(), "  ");
    for (int m = 0; m < service->method_count(); ++m) {
      const pb::MethodDescriptor* method = service->method(m);
      std::printf("  method %s %s %s%s%s\n", method->name().c_str(),
                  method->input_type()->full_name().c_str(),
                  method->output_type()->full_name().c_str(),
                  method->client_streaming() ? " client_streaming" : "",
                  method->server_streaming() ? " server_streaming" : "");
      PrintOptions(method->options(), "    ");
    }
  }
  return 0;
}

// The OpenAPI operation id of a method (its openapiv2_operation option, read reflectively), or
// "" when it has none.
std::string OperationId(const pb::MethodDescriptor* method) {
  constexpr int kOpenApiOperation = 1042;
  const pb::MethodOptions& options = method->options();
  std::vector<const pb::FieldDescriptor*> fields;
  options.GetReflection()->ListFields(options, &fields);
  for (const pb::FieldDescriptor* fd : fields) {
    if (!fd->is_extension() || fd->number() != kOpenApiOperation ||
        fd->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      continue;
    }
    const pb::Message& op = options.GetReflection()->GetMessage(options, fd);
    const pb::FieldDescriptor* id = op.GetDescriptor()->FindFieldByName("operation_id");
    if (id != nullptr) return op.GetReflection()->GetString(op, id);
  }
  return "";
}

// One line per HTTP rule of every registered file's services, in registration order:
//   <service full name> <method> <index> <VERB> <template> body "<body>" operation "<id>"
int RunBindings(const schema::Registry& reg) {
  for (const pb::FileDescriptor* file : reg.Files()) {
    for (const schema::HttpBinding& b : schema::HttpBindings(file)) {
      const pb::ServiceDescriptor* service = file->FindServiceByName(b.service);
      const pb::MethodDescriptor* method =
          service == nullptr ? nullptr : service->FindMethodByName(b.method);
      if (method == nullptr) return Fail("no method " + b.service + "." + b.method);
      std::printf("%s %s %d %s %s body \"%s\" operation \"%s\"\n", service->full_name().c_str(),
                  b.method.c_str(), b.index, b.verb.c_str(), b.path_template.c_str(),
                  b.body.c_str(), OperationId(method).c_str());
    }
  }
  return 0;
}

int RunOwner(const std::string& name, const schema::Registry& reg) {
  std::string file = reg.OwnerOf(name);
  if (file.empty()) return Fail("no file declares " + name);
  std::printf("%s\n", file.c_str());
  return 0;
}

// Decodes HEX as TYPE and prints the message encoded again.
int RunRecode(const std::string& type, const std::string& hex, const schema::Registry& reg) {
  const pb::Descriptor* d = reg.FindMessage(type);
  if (d == nullptr) return Fail("no message " + type);
  std::string bytes;
  if (!Unhex(hex, &bytes)) return Fail("bad hex");
  std::unique_ptr<pb::Message> m = New(d);
  if (!m->ParseFromString(bytes)) return Fail("cannot decode " + type);
  std::printf("%s\n", Hex(m->SerializeAsString()).c_str());
  return 0;
}

int Run(const std::vector<std::string>& args, const schema::Registry& reg) {
  if (int rc = RunRecords(args); rc >= 0) return rc;
  const std::string& cmd = args[0];
  auto message = [&](const std::string& name) { return reg.FindMessage(name); };

  if (cmd == "files" && args.size() == 1) {
    for (const pb::FileDescriptor* f : reg.Files()) std::printf("%s\n", f->name().c_str());
    PrintLegacyEntries();
    return 0;
  }
  if (cmd == "fields" && args.size() == 2) {
    const pb::Descriptor* d = message(args[1]);
    if (d == nullptr) return Fail("no message " + args[1]);
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      std::string oneof;
      if (const pb::OneofDescriptor* o = f->containing_oneof()) {
        oneof = std::string(" oneof ") + (o->is_synthetic() ? "synthetic " : "") + o->name();
      }
      std::printf("%d %s %s %s%s json=%s\n", f->number(), Label(f), f->name().c_str(),
                  TypeName(f).c_str(), oneof.c_str(), f->json_name().c_str());
    }
    return 0;
  }
  if (cmd == "encode" && args.size() == 2) {
    const pb::Descriptor* d = message(args[1]);
    if (d == nullptr) return Fail("no message " + args[1]);
    std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::unique_ptr<pb::Message> m = New(d);
    size_t first = in.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && in[first] == '{') {
      auto st = pb::util::JsonStringToMessage(in, m.get());
      if (!st.ok()) return Fail("bad JSON: " + std::string(st.message()));
    } else if (!pb::TextFormat::ParseFromString(in, m.get())) {
      return Fail("bad text format");
    }
    std::printf("%s\n", Hex(m->SerializeAsString()).c_str());
    return 0;
  }
  if (cmd == "decode" && args.size() == 3) {
    const pb::Descriptor* d = message(args[1]);
    if (d == nullptr) return Fail("no message " + args[1]);
    std::string bytes;
    if (!Unhex(args[2], &bytes)) return Fail("bad hex");
    std::unique_ptr<pb::Message> m = New(d);
    if (!m->ParseFromString(bytes)) return Fail("cannot decode " + args[1]);
    std::printf("%s\n%s\n", schema::OneLine(*m).c_str(), Json(*m).c_str());
    return 0;
  }
  if (cmd == "enum" && args.size() >= 2) {
    const pb::EnumDescriptor* e = reg.FindEnum(args[1]);
    if (e == nullptr) return Fail("no enum " + args[1]);
    if (args.size() == 2) {
      for (int i = 0; i < e->value_count(); ++i) {
        std::printf("%s %d\n", e->value(i)->name().c_str(), e->value(i)->number());
      }
      return 0;
    }
    for (size_t i = 2; i < args.size(); ++i) {
      int32_t n = 0;
      if (auto st = schema::UnmarshalEnumJSON(e, args[i], &n); !st) return Fail(st.error().What());
      std::printf("%s\n", schema::EnumText(e, n).c_str());
    }
    return 0;
  }
  if (cmd == "descriptor" && args.size() == 2) {
    schema::LegacyDescriptor legacy;
    if (const pb::Descriptor* d = message(args[1])) {
      legacy = schema::LegacyMessageDescriptor(d);
    } else if (const pb::EnumDescriptor* e = reg.FindEnum(args[1])) {
      legacy = schema::LegacyEnumDescriptor(e);
    } else {
      return Fail("no message or enum " + args[1]);
    }
    std::printf("path %s\ngzip %s\n", Path(legacy.path).c_str(), Hex(*legacy.gzip).c_str());
    return 0;
  }
  if (cmd == "descset" && args.size() == 1) {
    pb::FileDescriptorSet set;
    for (const pb::FileDescriptor* f : reg.Files()) {
      set.add_file()->ParseFromString(schema::StoredDescriptor(f));
    }
    std::string out = set.SerializeAsString();
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  if (cmd == "patterns" && args.size() == 1) {
    for (const schema::NamedPattern& p : reg.Patterns()) PrintPattern(p.name, p.pattern);
    return 0;
  }
  if (cmd == "pattern" && args.size() >= 2) {
    for (size_t i = 1; i < args.size(); ++i) {
      auto p = schema::CompileTemplate(args[i]);
      if (!p) return Fail(p.error().What());
      PrintPattern("", *p);
    }
    return 0;
  }
  if (cmd == "filters" && args.size() == 1) {
    for (const schema::NamedFilter& f : reg.Filters()) {
      std::string paths;
      for (const std::string& p : f.filter.Paths()) paths += (paths.empty() ? "" : ", ") + p;
      std::printf("%s: [%s]\n", f.name.c_str(), paths.c_str());
    }
    return 0;
  }
  if (cmd == "bindings" && args.size() == 1) return RunBindings(reg);
  if (cmd == "file" && args.size() == 2) return RunFile(args[1], reg);
  if (cmd == "recode" && args.size() == 3) return RunRecode(args[1], args[2], reg);
  if (cmd == "owner" && args.size() == 2) return RunOwner(args[1], reg);
  return Usage();
}

// The commands of standard input, one start-up for all of them. Each answer is flushed before
// the next line is read, and standard error gets the same end mark, so a caller may keep one
// process and talk to it a command at a time.
int RunScript(const schema::Registry& reg) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      fields.push_back(line.substr(start, tab - start));
    }
    fields.push_back(line.substr(start));
    std::string input;
    if (fields.size() == 3 && fields[0] == "encode") {
      input = fields.back();
      fields.pop_back();
    }
    std::istringstream in(input);
    std::streambuf* saved = std::cin.rdbuf(in.rdbuf());
    int rc = Run(fields, reg);
    std::cin.rdbuf(saved);
    std::cin.clear();
    std::printf("\x1d%d\n", rc);
    std::fprintf(stderr, "\x1d%d\n", rc);
    std::fflush(stdout);
    std::fflush(stderr);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  schemas::StartOptions options;
  if (!args.empty() && args[0] == "--bad-pattern") {
    options.bad_pattern = true;
    args.erase(args.begin());
  }
  // The same start-up and the same way out as the program's entry.
  if (auto st = schemas::Start(options); !st) {
    std::fprintf(stderr, "%s\n", st.error().What().c_str());
    return 1;
  }
  if (args.empty()) return Usage();
  if (args.size() == 1 && args[0] == "script") return RunScript(schema::Registry::Global());
  return Run(args, schema::Registry::Global());
}
