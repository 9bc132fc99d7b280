// A client of a Redis key-value store that sends commands in pipelines: all commands of one call
// go out together and their replies come back in order. One connection, shared by every task
// that uses the client (calls take turns); a broken connection is made again on the next call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/result/result.h"

namespace platform::redis {

// One reply. Errors reported by the store are replies of kind kError, not call failures.
struct Reply {
  enum Kind { kNil, kString, kStatus, kInteger, kArray, kError };
  Kind kind = kNil;
  std::string str;  // kString, kStatus, kError
  int64_t integer = 0;
  std::vector<Reply> elements;  // kArray
};

using Command = std::vector<std::string>;

class Client {
 public:
  // A client of the store at host:port; connects on first use.
  Client(std::string host, int port,
         std::chrono::milliseconds connect_timeout = std::chrono::seconds(5));
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `commands` in one pipeline and returns their replies in order. Fails when the store
  // cannot be reached or a reply does not arrive within `timeout`; the connection is then
  // dropped.
  Result<std::vector<Reply>> Pipeline(const std::vector<Command>& commands,
                                      std::chrono::milliseconds timeout);
  // Closes the connection.
  Status Close();

 private:
  Status ConnectLocked(std::chrono::milliseconds timeout);

  std::string host_;
  int port_;
  std::chrono::milliseconds connect_timeout_;
  std::mutex mu_;
  void* ctx_ = nullptr;  // redisContext*
  bool closed_ = false;
};

}  // namespace platform::redis
