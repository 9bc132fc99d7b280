/*
 * Starts a schema package in two passes over its files, filling a registry the caller supplies.
 * The first pass builds enum tables, checks slot counts and turns HTTP annotations into query
 * filters and compiled patterns; the second registers the descriptors, imports first. A bad
 * template or count therefore ends the start-up before it registers a file, though tables, filters
 * and patterns already added stay in the registry. The first failing status is returned and
 * nothing after it runs.
 */
#include "pkg/schema/package.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>

#include <algorithm>

#include "pkg/schema/enums.h"

namespace schema {

namespace pb = ::google::protobuf;

// FileHandle befriends this class, which lets the functions below fill a handle without a public
// setter; a file spec may go without one.
class PackageStarter {
 public:
  static void SetHandle(FileHandle* handle, const pb::FileDescriptor* file) {
    if (handle != nullptr) handle->file_ = file;
  }
};

namespace {

constexpr int kHttpExtension = 72295728;  // google.api.http on the method options

// Counts the message itself and those nested at every depth, map entries included because
// descriptors list them as nested types: a message holding one message with one map field gives 3.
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

void CollectEnums(const pb::Descriptor* m, std::vector<const pb::EnumDescriptor*>& out) {
  for (int i = 0; i < m->enum_type_count(); ++i) out.push_back(m->enum_type(i));
  for (int i = 0; i < m->nested_type_count(); ++i) CollectEnums(m->nested_type(i), out);
}

std::vector<const pb::EnumDescriptor*> FileEnums(const pb::FileDescriptor* f) {
  std::vector<const pb::EnumDescriptor*> out;
  for (int i = 0; i < f->enum_type_count(); ++i) out.push_back(f->enum_type(i));
  for (int i = 0; i < f->message_type_count(); ++i) CollectEnums(f->message_type(i), out);
  return out;
}

// The result points into spec.files, so it holds only while that vector is alive and unchanged.
const FileSpec* FindSpec(const PackageSpec& spec, std::string_view path) {
  for (const FileSpec& f : spec.files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

platform::Result<const pb::FileDescriptor*> Load(const FileSpec& f) {
  const pb::FileDescriptor* file = f.descriptor == nullptr ? nullptr : f.descriptor();
  if (file == nullptr) return platform::Fail("schema file " + std::string(f.path) + " is missing");
  // The names must agree exactly, since Step later finds imports by comparing descriptor names
  // with spec paths.
  if (file->name() != f.path) {
    return platform::Fail("schema file " + std::string(f.path) + " is built as " + file->name());
  }
  return file;
}

platform::Status CheckSlots(const FileSpec& f, const pb::FileDescriptor* file) {
  // Both counts must be kUnchecked to skip the check. With only one left at -1 the comparison
  // below fails for any file, as a real count is never negative.
  if (f.messages == kUnchecked && f.enums == kUnchecked) return platform::Ok();
  int messages = 0;
  int enums = file->enum_type_count();
  for (int i = 0; i < file->message_type_count(); ++i) {
    messages += CountMessages(file->message_type(i));
    enums += CountEnums(file->message_type(i));
  }
  if (messages != f.messages || enums != f.enums) {
    return platform::Fail("schema file " + std::string(f.path) + " has " +
                          std::to_string(messages) + " message types and " + std::to_string(enums) +
                          " enums, its package expects " + std::to_string(f.messages) + " and " +
                          std::to_string(f.enums));
  }
  return platform::Ok();
}

std::string StringField(const pb::Message& m, const char* name) {
  const pb::FieldDescriptor* fd = m.GetDescriptor()->FindFieldByName(name);
  if (fd == nullptr || fd->type() != pb::FieldDescriptor::TYPE_STRING) return {};
  return m.GetReflection()->GetString(m, fd);
}

// One HttpRule message (read reflectively) into bindings: itself, then its additional ones.
void AddRule(const pb::Message& rule, const pb::MethodDescriptor* method,
             std::vector<HttpBinding>& out, int& index) {
  HttpBinding b;
  b.service = method->service()->name();
  b.method = method->name();
  // The counter is shared by the recursion below, so a method's primary rule takes 0 and its
  // additional ones 1, 2 and on; filter and pattern names end in this number.
  b.index = index++;
  b.request = method->input_type();
  // HttpRule holds these and custom in one oneof, so at most one is set and nothing is
  // overwritten. The verb is the field's name in capitals, "get" giving "GET"; with none set, verb
  // and template stay empty.
  for (const char* verb : {"get", "put", "post", "delete", "patch"}) {
    const pb::FieldDescriptor* fd = rule.GetDescriptor()->FindFieldByName(verb);
    if (fd != nullptr && rule.GetReflection()->HasField(rule, fd)) {
      b.verb = verb;
      std::transform(b.verb.begin(), b.verb.end(), b.verb.begin(), ::toupper);
      b.path_template = rule.GetReflection()->GetString(rule, fd);
    }
  }
  if (const pb::FieldDescriptor* fd = rule.GetDescriptor()->FindFieldByName("custom");
      fd != nullptr && rule.GetReflection()->HasField(rule, fd)) {
    const pb::Message& custom = rule.GetReflection()->GetMessage(rule, fd);
    b.verb = StringField(custom, "kind");
    b.path_template = StringField(custom, "path");
  }
  b.body = StringField(rule, "body");
  out.push_back(std::move(b));
  const pb::FieldDescriptor* more = rule.GetDescriptor()->FindFieldByName("additional_bindings");
  if (more == nullptr) return;
  for (int i = 0; i < rule.GetReflection()->FieldSize(rule, more); ++i) {
    AddRule(rule.GetReflection()->GetRepeatedMessage(rule, more, i), method, out, index);
  }
}

std::vector<std::string> TopLevelFields(const pb::Descriptor* request) {
  std::vector<std::string> out;
  for (int i = 0; i < request->field_count(); ++i) out.push_back(request->field(i)->name());
  return out;
}

platform::Status InitFile(const PackageSpec& spec, const FileSpec& f, Registry& registry) {
  auto file = Load(f);
  if (!file) return tl::unexpected(file.error());
  for (const pb::EnumDescriptor* e : FileEnums(*file)) {
    bool skip = std::find(spec.enums_without_tables.begin(), spec.enums_without_tables.end(),
                          e->full_name()) != spec.enums_without_tables.end();
    if (!skip) registry.AddEnumTable(MakeEnumTable(e));
  }
  if (auto st = CheckSlots(f, *file); !st) return st;
  std::vector<HttpBinding> bindings = HttpBindings(*file);
  std::vector<Pattern> patterns;
  // Templates are split first, so that the filters can use their variables; the compiler
  // itself runs after the filters, in binding order.
  std::vector<OpCodes> codes;
  // codes[i] belongs to bindings[i] from here on. A template that does not parse stops the file
  // before any of its filters or patterns is added, though its enum tables are already in.
  for (const HttpBinding& b : bindings) {
    auto c = ParseTemplate(b.path_template);
    if (!c) {
      return tl::unexpected(
          platform::Error::Wrap("Pattern initialization failed", c.error(), &kPatternInitFailed));
    }
    codes.push_back(std::move(*c));
  }
  for (size_t i = 0; i < bindings.size(); ++i) {
    const HttpBinding& b = bindings[i];
    Binding binding{b.body, {}};
    for (const Op& op : codes[i].ops) {
      // A capture's operand is an index into the pool, where the variable's name is kept, such as
      // "order.id". This has to happen before the next loop, which moves ops and pool away.
      if (op.code == OpCode::kCapture) binding.path_variables.push_back(codes[i].pool[op.operand]);
    }
    if (NeedsFilter(binding, TopLevelFields(b.request), spec.filter_rule)) {
      registry.AddFilter(
          NamedFilter{"filter_" + b.service + "_" + b.method + "_" + std::to_string(b.index),
                      BuildFilter(binding)});
    }
  }
  // The whole file's filters are in the registry by now, so a pattern that fails here leaves them
  // and any earlier patterns in place.
  for (size_t i = 0; i < bindings.size(); ++i) {
    const HttpBinding& b = bindings[i];
    OpCodes& c = codes[i];
    auto p = NewPattern(c.version, std::move(c.ops), std::move(c.pool), std::move(c.verb));
    if (!p) {
      return tl::unexpected(
          platform::Error::Wrap("Pattern initialization failed", p.error(), &kPatternInitFailed));
    }
    registry.AddPattern(NamedPattern{
        "pattern_" + b.service + "_" + b.method + "_" + std::to_string(b.index), std::move(*p)});
  }
  return platform::Ok();
}

platform::Status Step(const PackageSpec& spec, const FileSpec& f, Registry& registry) {
  auto file = Load(f);
  if (!file) return tl::unexpected(file.error());
  // Comparing descriptors, not just names, lets a different descriptor under the same path go on
  // to Register. This return also comes before SetHandle, so the handle keeps its earlier value.
  if (registry.FindFile(f.path) == *file) return platform::Ok();
  // The walk is post-order: a file is registered once its imports from this package are. Imports
  // cannot form a cycle in protobuf, so the recursion ends.
  for (int i = 0; i < (*file)->dependency_count(); ++i) {
    const FileSpec* dep = FindSpec(spec, (*file)->dependency(i)->name());
    if (dep == nullptr) continue;  // another package's file: registered before this package
    if (auto st = Step(spec, *dep, registry); !st) return st;
  }
  if (auto st = registry.Register(*file); !st) return st;
  PackageStarter::SetHandle(f.handle, *file);
  return platform::Ok();
}

// Sorts pointers, so the caller's list keeps its order; they stay valid only as long as
// spec.files.
std::vector<const FileSpec*> InStartOrder(const PackageSpec& spec) {
  std::vector<const FileSpec*> files;
  for (const FileSpec& f : spec.files) files.push_back(&f);
  if (spec.file_order == FileOrder::kByName) {
    std::sort(files.begin(), files.end(),
              [](const FileSpec* a, const FileSpec* b) { return a->path < b->path; });
  }
  return files;
}

}  // namespace

std::vector<HttpBinding> HttpBindings(const pb::FileDescriptor* file) {
  std::vector<HttpBinding> out;
  for (int s = 0; s < file->service_count(); ++s) {
    const pb::ServiceDescriptor* service = file->service(s);
    for (int m = 0; m < service->method_count(); ++m) {
      const pb::MethodDescriptor* method = service->method(m);
      const pb::MethodOptions& options = method->options();
      std::vector<const pb::FieldDescriptor*> fields;
      // ListFields yields only fields that are set and known. If the http extension is not linked
      // into the program, the option stays among the unknown fields and the method gets no
      // binding.
      options.GetReflection()->ListFields(options, &fields);
      int index = 0;
      for (const pb::FieldDescriptor* fd : fields) {
        if (fd->is_extension() && fd->number() == kHttpExtension &&
            fd->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
          AddRule(options.GetReflection()->GetMessage(options, fd), method, out, index);
        }
      }
    }
  }
  return out;
}

// Only registration runs here: no tables, filters or patterns are added and slot counts are not
// checked.
platform::Status RegisterFile(const PackageSpec& spec, std::string_view path, Registry& registry) {
  const FileSpec* f = FindSpec(spec, path);
  if (f == nullptr) {
    return platform::Fail("schema file " + std::string(path) + " is not in package " +
                          std::string(spec.name));
  }
  return Step(spec, *f, registry);
}

platform::Status StartPackage(const PackageSpec& spec, Registry& registry,
                              const std::vector<ExtraPattern>& extra_patterns) {
  for (const ExtraPattern& extra : extra_patterns) {
    // The parts are moved into NewPattern and the caller's list is const, so a copy is moved from.
    OpCodes c = extra.codes;
    auto p = NewPattern(c.version, std::move(c.ops), std::move(c.pool), std::move(c.verb));
    if (!p) {
      return tl::unexpected(
          platform::Error::Wrap("Pattern initialization failed", p.error(), &kPatternInitFailed));
    }
    registry.AddPattern(NamedPattern{extra.name, std::move(*p)});
  }
  std::vector<const FileSpec*> files = InStartOrder(spec);
  for (const FileSpec* f : files) {
    if (auto st = InitFile(spec, *f, registry); !st) return st;
  }
  // A file may already be in as another's import when its turn comes, and Step then does nothing
  // for it.
  for (const FileSpec* f : files) {
    if (auto st = Step(spec, *f, registry); !st) return st;
  }
  return platform::Ok();
}

}  // namespace schema
