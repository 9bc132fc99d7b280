/*
 * Keeps protobuf file descriptors and answers lookups by path or by full name. Register first
 * gathers a file's names into a Declarations value, then checks them all against the held state,
 * and writes the maps only after the last check, so a refused file leaves no trace. The methods
 * share one State behind one mutex that is not recursive, so a method holding the lock must not
 * call another that takes it. Lookups hand out pointers that are used after the lock is released,
 * so descriptors must outlive the registry's use.
 */
#include "pkg/schema/registry.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace schema {

namespace pb = ::google::protobuf;

// Names are kept as views of the descriptors' own texts, which live as long as the
// descriptors the registry holds: filling the registry copies no name.
struct Registry::State {
  // Holds the same files as `files`; kept apart because an unordered_map has no order to give
  // back.
  std::vector<const pb::FileDescriptor*> order;
  std::unordered_map<std::string_view, const pb::FileDescriptor*> files;
  // Every declaration's full name and the file that holds it.
  std::unordered_map<std::string_view, const pb::FileDescriptor*> owners;
  // Package names (and their enclosing names) and the first file that declared each.
  std::unordered_map<std::string_view, const pb::FileDescriptor*> packages;
  std::unordered_map<std::string_view, const pb::Descriptor*> messages;
  std::unordered_map<std::string_view, const pb::EnumDescriptor*> enums;
  std::unordered_map<std::string_view, const pb::FieldDescriptor*> extensions;
  // Unlike the maps above, this one owns its keys and tables. A std::map never moves its nodes on
  // insert, so pointers given out by FindEnumTable survive later additions.
  std::map<std::string, EnumTable, std::less<>> enum_tables;
  std::vector<NamedPattern> patterns;
  std::vector<NamedFilter> filters;
};

namespace {

// `names` holds each name that must be unique across files, including enum values and services,
// which have no lookup map of their own. The typed lists feed those maps.
struct Declarations {
  std::vector<std::string_view> names;
  std::vector<const pb::Descriptor*> messages;
  std::vector<const pb::EnumDescriptor*> enums;
  std::vector<const pb::FieldDescriptor*> extensions;
};

void CollectEnum(const pb::EnumDescriptor* e, Declarations& d) {
  d.names.push_back(e->full_name());
  d.enums.push_back(e);
  // Protobuf scopes an enum value beside its enum, not inside it: KIND_ZERO of zy.p.Kind is
  // zy.p.KIND_ZERO. Two enums in one scope can therefore clash through their values alone.
  for (int i = 0; i < e->value_count(); ++i) d.names.push_back(e->value(i)->full_name());
}

void CollectMessage(const pb::Descriptor* m, Declarations& d) {
  d.names.push_back(m->full_name());
  d.messages.push_back(m);
  for (int i = 0; i < m->nested_type_count(); ++i) CollectMessage(m->nested_type(i), d);
  for (int i = 0; i < m->enum_type_count(); ++i) CollectEnum(m->enum_type(i), d);
  // An extension declared inside a message takes its full name from that message, not from the
  // type it extends.
  for (int i = 0; i < m->extension_count(); ++i) {
    d.names.push_back(m->extension(i)->full_name());
    d.extensions.push_back(m->extension(i));
  }
}

Declarations Collect(const pb::FileDescriptor* f) {
  Declarations d;
  for (int i = 0; i < f->message_type_count(); ++i) CollectMessage(f->message_type(i), d);
  for (int i = 0; i < f->enum_type_count(); ++i) CollectEnum(f->enum_type(i), d);
  for (int i = 0; i < f->extension_count(); ++i) {
    d.names.push_back(f->extension(i)->full_name());
    d.extensions.push_back(f->extension(i));
  }
  for (int i = 0; i < f->service_count(); ++i) d.names.push_back(f->service(i)->full_name());
  return d;
}

// Gives a content key for comparing descriptors from different pools, whose pointers always
// differ.
std::string Serialized(const pb::FileDescriptor* f) {
  pb::FileDescriptorProto proto;
  f->CopyTo(&proto);
  // CopyTo leaves out the JSON names, so without this step two files that differ only there would
  // compare equal. It fills in a proto that CopyTo has already built, so it must come second.
  f->CopyJsonNameTo(&proto);
  return proto.SerializeAsString();
}

// The package name and each of its enclosing package names ("a.b.c" gives a, a.b, a.b.c), as
// views of `package`.
std::vector<std::string_view> PackagePrefixes(std::string_view package) {
  std::vector<std::string_view> out;
  // Without this return the last push_back would record the empty string as a package name.
  if (package.empty()) return out;
  for (size_t dot = package.find('.'); dot != std::string_view::npos;
       dot = package.find('.', dot + 1)) {
    out.push_back(package.substr(0, dot));
  }
  out.push_back(package);
  return out;
}

}  // namespace

Registry::Registry() : state_(std::make_unique<State>()) {}
// Defined here because deleting State through the unique_ptr needs its full definition, which the
// header does not have.
Registry::~Registry() = default;

Registry& Registry::Global() {
  static Registry* registry = new Registry();  // never destroyed: read until the process ends
  return *registry;
}

// The registry stores `file` and views of its names without taking ownership, so the descriptor
// must be non-null and stay alive as long as the registry is read.
platform::Status Registry::Register(const pb::FileDescriptor* file) {
  std::lock_guard lock(mu_);
  State& s = *state_;
  const std::string& path = file->name();
  if (auto it = s.files.find(path); it != s.files.end()) {
    // The pointer test spares the serialization when the very same descriptor comes back. On a
    // match by content the first descriptor stays, and lookups keep returning it.
    if (it->second == file || Serialized(it->second) == Serialized(file)) return platform::Ok();
    return platform::Fail("schema file " + path +
                          " is already registered from another definition of the same path");
  }
  Declarations d = Collect(file);
  std::vector<std::string_view> packages = PackagePrefixes(file->package());
  // A new name must be neither a held declaration nor a held package. A message p in package zy is
  // zy.p, which collides with another file's package zy.p.
  for (std::string_view name : d.names) {
    if (auto it = s.owners.find(name); it != s.owners.end()) {
      return platform::Fail("schema file " + path + " declares " + std::string(name) +
                            ", which schema file " + it->second->name() + " already declares");
    }
    if (auto it = s.packages.find(name); it != s.packages.end()) {
      return platform::Fail("schema file " + path + " declares " + std::string(name) +
                            ", which is a package of schema file " + it->second->name());
    }
  }
  // The reverse direction: a package may not equal a held declaration. Only `owners` is consulted,
  // because several files may share a package.
  for (std::string_view pkg : packages) {
    if (auto it = s.owners.find(pkg); it != s.owners.end()) {
      return platform::Fail("schema file " + path + " has the package " + std::string(pkg) +
                            ", which schema file " + it->second->name() + " declares as a name");
    }
  }
  // No check is left that could refuse the file, so the maps are filled together from here on.
  s.order.push_back(file);
  s.files.emplace(path, file);
  for (std::string_view name : d.names) s.owners.emplace(name, file);
  // emplace keeps an existing entry, so a shared package stays credited to the first file that
  // declared it, and conflict errors name that file.
  for (std::string_view pkg : packages) s.packages.emplace(pkg, file);
  for (const pb::Descriptor* m : d.messages) s.messages.emplace(m->full_name(), m);
  for (const pb::EnumDescriptor* e : d.enums) s.enums.emplace(e->full_name(), e);
  for (const pb::FieldDescriptor* x : d.extensions) s.extensions.emplace(x->full_name(), x);
  return platform::Ok();
}

// Takes no lock itself, since FindFile does and locking the same std::mutex twice on one thread is
// undefined.
bool Registry::IsRegistered(std::string_view path) const { return FindFile(path) != nullptr; }

const pb::FileDescriptor* Registry::FindFile(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = state_->files.find(path);
  return it == state_->files.end() ? nullptr : it->second;
}

std::vector<const pb::FileDescriptor*> Registry::Files() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller can iterate without holding the lock.
  return state_->order;
}

const pb::Descriptor* Registry::FindMessage(std::string_view full_name) const {
  std::lock_guard lock(mu_);
  auto it = state_->messages.find(full_name);
  return it == state_->messages.end() ? nullptr : it->second;
}

const pb::EnumDescriptor* Registry::FindEnum(std::string_view full_name) const {
  std::lock_guard lock(mu_);
  auto it = state_->enums.find(full_name);
  return it == state_->enums.end() ? nullptr : it->second;
}

const pb::FieldDescriptor* Registry::FindExtension(std::string_view full_name) const {
  std::lock_guard lock(mu_);
  auto it = state_->extensions.find(full_name);
  return it == state_->extensions.end() ? nullptr : it->second;
}

// Packages are kept in another map, so a package name gives an empty result even when files use
// it.
std::string Registry::OwnerOf(std::string_view full_name) const {
  std::lock_guard lock(mu_);
  auto it = state_->owners.find(full_name);
  return it == state_->owners.end() ? std::string() : it->second->name();
}

void Registry::AddEnumTable(EnumTable table) {
  std::lock_guard lock(mu_);
  // The key is copied out first because `table` is moved into the map by the next call. A second
  // table of the same name replaces the first in place.
  std::string name = table.full_name;
  state_->enum_tables.insert_or_assign(std::move(name), std::move(table));
}

const EnumTable* Registry::FindEnumTable(std::string_view full_name) const {
  std::lock_guard lock(mu_);
  auto it = state_->enum_tables.find(full_name);
  return it == state_->enum_tables.end() ? nullptr : &it->second;
}

void Registry::AddPattern(NamedPattern pattern) {
  std::lock_guard lock(mu_);
  state_->patterns.push_back(std::move(pattern));
}

void Registry::AddFilter(NamedFilter filter) {
  std::lock_guard lock(mu_);
  state_->filters.push_back(std::move(filter));
}

std::vector<NamedPattern> Registry::Patterns() const {
  std::lock_guard lock(mu_);
  return state_->patterns;
}

std::vector<NamedFilter> Registry::Filters() const {
  std::lock_guard lock(mu_);
  return state_->filters;
}

}  // namespace schema
