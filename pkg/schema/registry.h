// The process-wide registry of schema files, filled once at start-up in a fixed order.
//
// Each schema package runs one start-up (package.h): its tables, query filters and REST path
// patterns first, then one registration step per file. The registry records what those steps
// produce: the files in the order they registered, every declaration by full name, the enum
// tables and the compiled patterns and filters. After start-up it is only read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/schema/rest.h"
#include "platform/result/result.h"

namespace google::protobuf {
class Descriptor;
class EnumDescriptor;
class FieldDescriptor;
class FileDescriptor;
}  // namespace google::protobuf

namespace schema {

// Name and number tables of one enum, holding exactly its declared values. A number that two
// values share maps to the first declared name.
struct EnumTable {
  std::string full_name;
  std::map<int32_t, std::string> names;
  std::map<std::string, int32_t, std::less<>> values;
};

struct NamedPattern {
  std::string name;  // pattern_<Service>_<RPC>_<binding index>
  Pattern pattern;
};

struct NamedFilter {
  std::string name;  // filter_<Service>_<RPC>_<binding index>
  Filter filter;
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The registry of the process, filled by schemas::Start().
  static Registry& Global();

  // Registers one file and every declaration in it: messages (nested and map entries
  // included), enums, enum values, extensions and services by full name, and the package
  // name. The same file again changes nothing. A file whose path, or any of whose names, is
  // already held by another file is refused with an error naming both files, and nothing of
  // it is registered.
  platform::Status Register(const google::protobuf::FileDescriptor* file);

  bool IsRegistered(std::string_view path) const;
  const google::protobuf::FileDescriptor* FindFile(std::string_view path) const;
  // Files in the order they registered.
  std::vector<const google::protobuf::FileDescriptor*> Files() const;
  const google::protobuf::Descriptor* FindMessage(std::string_view full_name) const;
  const google::protobuf::EnumDescriptor* FindEnum(std::string_view full_name) const;
  const google::protobuf::FieldDescriptor* FindExtension(std::string_view full_name) const;
  // The file that holds a declaration, or empty when no file does.
  std::string OwnerOf(std::string_view full_name) const;

  // Package start-up products.
  void AddEnumTable(EnumTable table);
  const EnumTable* FindEnumTable(std::string_view full_name) const;
  void AddPattern(NamedPattern pattern);
  void AddFilter(NamedFilter filter);
  std::vector<NamedPattern> Patterns() const;
  std::vector<NamedFilter> Filters() const;

 private:
  struct State;
  mutable std::mutex mu_;
  std::unique_ptr<State> state_;
};

}  // namespace schema
