/*
 * Keeps types, map types and files in one list under one mutex; registration and lookup both lock
 * it, then search or append.
 */
#include "pkg/schema/records.h"

#include <utility>

namespace schema {

LegacyRegistry& LegacyRegistry::Global() {
  // Never deleted, so it stays usable while other static objects are destroyed.
  static LegacyRegistry* registry = new LegacyRegistry();
  return *registry;
}

// The caller must hold mu_, also while it uses the result, because a later push_back may move the
// entries. The same name may exist once per kind.
const LegacyRegistry::Entry* LegacyRegistry::Find(Kind kind, std::string_view name) const {
  for (const Entry& e : entries_) {
    if (e.kind == kind && e.name == name) return &e;
  }
  return nullptr;
}

void LegacyRegistry::Add(Entry entry) {
  std::lock_guard lock(mu_);
  if (Find(entry.kind, entry.name) != nullptr) return;
  entries_.push_back(std::move(entry));
}

void LegacyRegistry::RegisterType(std::string_view name, RecordFactory make) {
  Add(Entry{Kind::kType, std::string(name), make, {}, nullptr});
}

void LegacyRegistry::RegisterMapType(std::string_view name, std::string_view map_type) {
  Add(Entry{Kind::kMapType, std::string(name), nullptr, std::string(map_type), nullptr});
}

void LegacyRegistry::RegisterFile(std::string_view name, const std::string& (*gzip)()) {
  Add(Entry{Kind::kFile, std::string(name), nullptr, {}, gzip});
}

std::vector<LegacyRegistry::Entry> LegacyRegistry::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::unique_ptr<AnyRecord> LegacyRegistry::New(std::string_view name) const {
  std::lock_guard lock(mu_);
  const Entry* e = Find(Kind::kType, name);
  // The factory runs under the lock and std::mutex is not recursive, so it must not call back into
  // this registry; the same goes for gzip() below.
  return e == nullptr ? nullptr : e->make();
}

const std::string* LegacyRegistry::FileDescriptor(std::string_view name) const {
  std::lock_guard lock(mu_);
  const Entry* e = Find(Kind::kFile, name);
  return e == nullptr ? nullptr : &e->gzip();
}

}  // namespace schema
