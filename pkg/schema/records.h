// The older runtime's registry of generated records (scripts/protoc-gen-records): record names
// bound to the records' operations, map types by entry name, schema files by name with their
// gzip-compressed descriptors. A name registered a second time is ignored. It is a registry of
// its own, apart from Registry (registry.h).
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/schema/legacy.h"
#include "platform/result/result.h"

namespace schema {

// One record of a registered type, reached by name (tools, fuzzing, tests).
class AnyRecord {
 public:
  virtual ~AnyRecord() = default;
  virtual void Reset() = 0;
  virtual platform::Status Unmarshal(std::span<const uint8_t> data) = 0;
  virtual size_t Size() const = 0;
  virtual platform::Result<std::vector<uint8_t>> Marshal() const = 0;
  virtual std::string String() const = 0;
  virtual std::string LiteralString() const = 0;
  // The record's Equal given a pointer to the other record when it is of the same type, else
  // given the other record's box (a value of another type).
  virtual bool Equal(const AnyRecord& other) const = 0;
  virtual LegacyDescriptor Descriptor() const = 0;
  virtual const void* Get() const = 0;
  virtual const std::type_info& Type() const = 0;
};

template <typename T>
class RecordBox final : public AnyRecord {
 public:
  void Reset() override { record_.Reset(); }
  platform::Status Unmarshal(std::span<const uint8_t> data) override {
    return record_.Unmarshal(data);
  }
  size_t Size() const override { return record_.Size(); }
  platform::Result<std::vector<uint8_t>> Marshal() const override { return record_.Marshal(); }
  std::string String() const override { return record_.String(); }
  std::string LiteralString() const override { return record_.LiteralString(); }
  bool Equal(const AnyRecord& other) const override {
    if (other.Type() == typeid(T)) {
      return record_.Equal(std::any(static_cast<const T*>(other.Get())));
    }
    return record_.Equal(std::any(&other));
  }
  LegacyDescriptor Descriptor() const override { return T::Descriptor(); }
  const void* Get() const override { return &record_; }
  const std::type_info& Type() const override { return typeid(T); }
  T& record() { return record_; }

 private:
  T record_;
};

using RecordFactory = std::unique_ptr<AnyRecord> (*)();

template <typename T>
std::unique_ptr<AnyRecord> MakeRecord() {
  return std::make_unique<RecordBox<T>>();
}

class LegacyRegistry {
 public:
  enum class Kind { kType, kMapType, kFile };
  struct Entry {
    Kind kind;
    std::string name;
    RecordFactory make = nullptr;            // kType
    std::string map_type;                    // kMapType: "map[string]string"
    const std::string& (*gzip)() = nullptr;  // kFile
  };

  LegacyRegistry() = default;
  LegacyRegistry(const LegacyRegistry&) = delete;
  LegacyRegistry& operator=(const LegacyRegistry&) = delete;

  // The registry of the process, filled by schemas::Start().
  static LegacyRegistry& Global();

  void RegisterType(std::string_view name, RecordFactory make);
  void RegisterMapType(std::string_view name, std::string_view map_type);
  void RegisterFile(std::string_view name, const std::string& (*gzip)());

  // Entries in registration order.
  std::vector<Entry> Entries() const;
  // A new empty record of a registered type, or null.
  std::unique_ptr<AnyRecord> New(std::string_view name) const;
  // A registered file's gzip-compressed descriptor, or null.
  const std::string* FileDescriptor(std::string_view name) const;

 private:
  const Entry* Find(Kind kind, std::string_view name) const;
  void Add(Entry entry);

  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace schema
