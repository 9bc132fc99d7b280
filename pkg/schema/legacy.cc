/*
 * Produces gzip-wrapped serialized file descriptors together with the index path that leads to a
 * message or enum inside them. The bytes are built on first request and shared by later callers
 * for the same file.
 */
#include "pkg/schema/legacy.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace schema {

namespace pb = ::google::protobuf;

namespace {

// A once_flag can be neither copied nor moved, so the map holds each Copy through a pointer.
struct Copy {
  std::once_flag once;
  std::string gzip;
};

std::atomic<uint64_t> copies_made{0};

Copy& CopyOf(const pb::FileDescriptor* file) {
  // The lock covers only the lookup; building happens later under the entry's own flag, so one
  // file does not hold up another. The map is never freed, which keeps returned references valid
  // until exit.
  static std::mutex mu;
  static auto* copies = new std::map<const pb::FileDescriptor*, std::unique_ptr<Copy>>();
  std::lock_guard lock(mu);
  std::unique_ptr<Copy>& c = (*copies)[file];
  if (!c) c = std::make_unique<Copy>();
  return *c;
}

// Lowest byte first: 0x1234 in 2 bytes becomes 34 12.
void PutLE(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

std::string GzipStored(std::string_view data) {
  static constexpr unsigned char kHeader[] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0x00, 0xff};
  constexpr size_t kMaxBlock = 65535;
  std::string out(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
  // Each stored block costs 5 bytes of header, and the trailer takes 8.
  out.reserve(sizeof kHeader + data.size() + 5 * (data.size() / kMaxBlock + 1) + 8);
  size_t pos = 0;
  // Runs at least once, so empty data still gets its final block. 65536 bytes give a block of
  // 65535, not final, and a final one of 1.
  do {
    size_t n = std::min(kMaxBlock, data.size() - pos);
    bool final = pos + n == data.size();
    out += static_cast<char>(final ? 1 : 0);  // BFINAL, BTYPE 00 (stored), then byte-aligned
    PutLE(out, static_cast<uint32_t>(n), 2);
    PutLE(out, static_cast<uint32_t>(~n & 0xffff), 2);
    out.append(data.substr(pos, n));
    pos += n;
  } while (pos < data.size());
  uLong crc = crc32(0L, Z_NULL, 0);
  // crc32 takes a uInt length; feed it in slices.
  for (size_t off = 0; off < data.size(); off += 1u << 30) {
    size_t len = std::min<size_t>(1u << 30, data.size() - off);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data() + off), static_cast<uInt>(len));
  }
  PutLE(out, static_cast<uint32_t>(crc), 4);
  PutLE(out, static_cast<uint32_t>(data.size()), 4);  // ISIZE: the length modulo 2^32
  return out;
}

std::string StoredDescriptor(const pb::FileDescriptor* file) {
  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  // CopyTo leaves out the JSON names; this adds them to the fields already copied, so it must come
  // second.
  file->CopyJsonNameTo(&proto);
  return proto.SerializeAsString();
}

const std::string& FileGzip(const pb::FileDescriptor* file) {
  Copy& c = CopyOf(file);
  std::call_once(c.once, [&] {
    c.gzip = GzipStored(StoredDescriptor(file));
    copies_made.fetch_add(1, std::memory_order_relaxed);
  });
  return c.gzip;
}

LegacyDescriptor LegacyMessageDescriptor(const pb::Descriptor* m) {
  LegacyDescriptor d;
  for (const pb::Descriptor* p = m; p != nullptr; p = p->containing_type()) {
    // Walking outwards, each index goes in front: the second message nested in the file's first
    // gives {0, 1}.
    d.path.insert(d.path.begin(), p->index());
  }
  d.gzip = &FileGzip(m->file());
  return d;
}

LegacyDescriptor LegacyEnumDescriptor(const pb::EnumDescriptor* e) {
  LegacyDescriptor d;
  // A nested enum extends its parent's path; a top-level one has just its own index.
  if (e->containing_type() != nullptr) d = LegacyMessageDescriptor(e->containing_type());
  d.path.push_back(e->index());
  d.gzip = &FileGzip(e->file());
  return d;
}

uint64_t LegacyCopiesMade() { return copies_made.load(std::memory_order_relaxed); }

}  // namespace schema
