// The pass-through message codec "ug-proxy": bytes pass unchanged, protocol-buffer messages go
// in their wire form, anything else is refused. A gRPC peer selects it with the content type
// "application/grpc+ug-proxy"; the server reads such calls exactly like plain ones (the bytes on
// the wire are the same), so the C++ runtime needs no codec registry for it.
#pragma once

#include <google/protobuf/message_lite.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "platform/result/result.h"

namespace zyagent_capability {

// The readable name of a C++ type ("int", "std::map<...>").
std::string TypeName(const std::type_info& t);

class Codec {
 public:
  static constexpr char kName[] = "ug-proxy";
  std::string Name() const { return kName; }

  template <typename T>
  platform::Result<std::string> Marshal(const T& v) const {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<uint8_t>>) {
      return std::string(v.begin(), v.end());
    } else if constexpr (std::is_base_of_v<google::protobuf::MessageLite, T>) {
      std::string out;
      if (!v.SerializeToString(&out)) return platform::Fail("failed to marshal " + v.GetTypeName());
      return out;
    } else {
      return platform::Fail("failed to marshal, message is " + TypeName(typeid(T)) +
                            ", want proto.Message");
    }
  }

  template <typename T>
  platform::Status Unmarshal(std::string_view data, T* target) const {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<uint8_t>>) {
      target->insert(target->end(), data.begin(), data.end());
      return platform::Ok();
    } else if constexpr (std::is_base_of_v<google::protobuf::MessageLite, T>) {
      if (!target->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
        return platform::Fail("failed to unmarshal " + target->GetTypeName());
      }
      return platform::Ok();
    } else {
      return platform::Fail("failed to unmarshal, message is " + TypeName(typeid(T)) +
                            ", want proto.Message");
    }
  }
};

}  // namespace zyagent_capability
