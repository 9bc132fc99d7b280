// bvfcat: prints the records of an upload batch, one JSON object a line.
//
//   bvfcat [FILE]
//
// Reads the batch from FILE, or from standard input when FILE is absent or "-". A batch is an
// 80-byte prefix followed by one packed message whose root is a PackedBVF; the prefix is skipped.
// Exits 1 with a message on standard error when the input is not such a batch.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "zyflow/batch.h"

namespace {

constexpr size_t kPrefixSize = 80;

bool ReadAll(std::FILE* in, std::vector<uint8_t>& out) {
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), in)) > 0) out.insert(out.end(), buf, buf + n);
  return !std::ferror(in);
}

int Fail(const std::string& name, const std::string& message) {
  std::cerr << "bvfcat: " << name << ": " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::cerr << "usage: bvfcat [FILE]\n";
    return 2;
  }
  const bool from_stdin = argc < 2 || std::string(argv[1]) == "-";
  const std::string name = from_stdin ? "standard input" : argv[1];

  std::vector<uint8_t> input;
  std::FILE* in = from_stdin ? stdin : std::fopen(argv[1], "rb");
  if (in == nullptr) return Fail(name, std::strerror(errno));
  bool ok = ReadAll(in, input);
  int read_errno = errno;
  if (!from_stdin) std::fclose(in);
  if (!ok) return Fail(name, std::string("read failed: ") + std::strerror(read_errno));

  if (input.size() < kPrefixSize) {
    return Fail(name, "input has " + std::to_string(input.size()) +
                          " bytes, shorter than the 80-byte batch prefix");
  }
  auto batch = zyflow::ReadPackedBatch(std::span(input).subspan(kPrefixSize));
  if (!batch) return Fail(name, batch.error().What());

  zyflow::BVF_List records = batch->Msgs();
  for (int i = 0; i < records.Len(); ++i) {
    if (auto status = records.At(i).WriteJSON(std::cout); !status) {
      return Fail(name, "record " + std::to_string(i) + ": " + status.error().What());
    }
    std::cout << '\n';
  }
  std::cout.flush();
  if (!std::cout) return Fail("standard output", "write failed");
  return 0;
}
