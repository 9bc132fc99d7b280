// The start-up of one schema package: its tables, query filters and REST path patterns, then
// one registration step per file, each file after the files of its own package it imports.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/schema/registry.h"
#include "pkg/schema/rest.h"
#include "platform/result/result.h"

namespace google::protobuf {
class FileDescriptor;
}

namespace schema {

// Errors of a package start-up that the program entry tells apart.
inline constexpr platform::ErrorKind kPatternInitFailed{"pattern initialization failed"};

// The package-level handle of one registered file; empty until its registration step has run.
class FileHandle {
 public:
  const google::protobuf::FileDescriptor* get() const { return file_; }
  explicit operator bool() const { return file_ != nullptr; }

 private:
  friend class PackageStarter;
  const google::protobuf::FileDescriptor* file_ = nullptr;
};

// Slot count of a file whose counts are the platform's business (well-known types, options).
inline constexpr int kUnchecked = -1;

struct FileSpec {
  std::string_view path;  // "tarvex/alerting/types/v202303/types.proto"
  // Slot counts of the file's type-information tables: its message types (nested and
  // map-entry messages included) and its enums (nested ones included). They must match the
  // file's descriptor.
  int messages = kUnchecked;
  int enums = kUnchecked;
  // The generated file. It must refer to a symbol of the file's generated code (a message's
  // descriptor(), an enum's _descriptor(), or the file's descriptor table), which links that
  // code into the program; without it the file is missing from the generated pool.
  const google::protobuf::FileDescriptor* (*descriptor)() = nullptr;
  FileHandle* handle = nullptr;
};

// The order in which a package's start-up takes its files.
enum class FileOrder {
  kByName,  // by file name, whatever the order of `files`
  kListed,  // the order of `files`
};

struct PackageSpec {
  std::string_view name;        // "tarvex.alerting.types.v202303"
  std::vector<FileSpec> files;  // start-up takes them in `file_order`
  // Enums that get no name and number tables (their descriptor alone answers lookups).
  std::vector<std::string_view> enums_without_tables;
  // How path variables account for request fields when deciding on query filters.
  FilterRule filter_rule = FilterRule::kFirstComponent;
  FileOrder file_order = FileOrder::kByName;
};

// A pattern compiled before everything else of a package; start-up tests use it to make a
// package's pattern step fail.
struct ExtraPattern {
  std::string name;
  OpCodes codes;
};

// Runs the package's initializer, then its registration steps, into `registry`. A pattern that
// does not compile ends it with an error of kind kPatternInitFailed whose text is
// "Pattern initialization failed: <compiler's error>", and nothing after that pattern is built
// or registered. Any other failure (a file that is not the one named, slot counts that differ
// from the descriptor, a registry conflict) ends it with its own error.
platform::Status StartPackage(const PackageSpec& spec, Registry& registry,
                              const std::vector<ExtraPattern>& extra_patterns = {});

// The registration step of one file of the package (and, before it, of the files of the same
// package it imports, depth first in import order). A file already registered returns at once.
platform::Status RegisterFile(const PackageSpec& spec, std::string_view path, Registry& registry);

// Every HTTP binding of a file's services (google.api.http and its additional bindings),
// services and methods in declaration order. Read through reflection, so that the runtime
// needs no generated option code of its own.
struct HttpBinding {
  std::string service;
  std::string method;
  int index = 0;  // 0 for the primary binding, then the additional ones
  std::string verb;
  std::string path_template;
  std::string body;
  const google::protobuf::Descriptor* request = nullptr;
};
std::vector<HttpBinding> HttpBindings(const google::protobuf::FileDescriptor* file);

}  // namespace schema
