// The writer that adds "kvs" to each JSON line.
#pragma once

#include <string>
#include <string_view>

#include "kit/v1/encoding/json/codec.h"
#include "platform/zlog/writer.h"

namespace kit::v1::logger {

class JsonWriter final : public platform::zlog::Writer {
 public:
  JsonWriter(platform::zlog::WriterPtr out, bool append_kvs, int kvs_max_len, int str_max_len,
             int msg_max_len, const encoding::json::Codec& codec)
      : out_(std::move(out)),
        append_kvs_(append_kvs),
        kvs_max_len_(kvs_max_len),
        str_max_len_(str_max_len),
        msg_max_len_(msg_max_len),
        codec_(codec) {}

  // Writes the line with "kvs" appended (see BuildKvs). A line that is not a JSON object is
  // written unchanged.
  platform::Status Write(std::string_view line) override;

 private:
  platform::zlog::WriterPtr out_;
  bool append_kvs_;
  int kvs_max_len_;
  int str_max_len_;
  int msg_max_len_;
  const encoding::json::Codec& codec_;
};

// Builds the kvs text of a JSON object into `out`: one line per member other than "l", "t",
// "m", "caller" and "stack", sorted by key in byte order, a later duplicate replacing an earlier
// one; an object member contributes its own members with its name as key prefix; strings raw,
// other values as JSON text, each cut to `max_len` bytes (not positive: keys only); null adds
// nothing; an object holding a non-null "kvs" adds nothing. Returns false when the text is not
// a JSON object or holds a number out of range.
bool BuildKvs(std::string_view object, int max_len, const encoding::json::Codec& codec,
              std::string& out);

}  // namespace kit::v1::logger
