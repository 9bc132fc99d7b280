// The legacy descriptor accessors: a file's stored descriptor as one gzip member, and each
// message's or enum's index path in its file.
//
// The stored descriptor is the file's FileDescriptorProto as the schema compiler writes it in
// a descriptor set without source info, with the JSON name of every field. Its gzip copy has
// the fixed header 1f 8b 08 00 00 00 00 00 00 ff, stored (uncompressed) DEFLATE blocks of at
// most 65,535 bytes, the last one final, and the CRC-32 and length trailer. The copy of a file
// is made once, on the first request from any thread, and kept for the life of the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace google::protobuf {
class Descriptor;
class EnumDescriptor;
class FileDescriptor;
}  // namespace google::protobuf

namespace schema {

struct LegacyDescriptor {
  const std::string* gzip = nullptr;  // shared by every type of the file
  std::vector<int> path;              // positions from 0 in declaration order
};

// A message's path: its position among the file's messages, then among its parent's nested
// messages (map entries count) for each nesting level.
LegacyDescriptor LegacyMessageDescriptor(const google::protobuf::Descriptor* m);
// An enum's path: a top-level enum's position among the file's enums; a nested enum's parent
// path followed by its position among the parent's enums.
LegacyDescriptor LegacyEnumDescriptor(const google::protobuf::EnumDescriptor* e);
template <typename M>
LegacyDescriptor LegacyMessageDescriptor() {
  return LegacyMessageDescriptor(M::descriptor());
}

// The gzip copy of a file's stored descriptor.
const std::string& FileGzip(const google::protobuf::FileDescriptor* file);

// The stored descriptor itself.
std::string StoredDescriptor(const google::protobuf::FileDescriptor* file);

// One gzip member of `data` in stored blocks.
std::string GzipStored(std::string_view data);

// How many gzip copies the process has made (each file counts once).
uint64_t LegacyCopiesMade();

}  // namespace schema
