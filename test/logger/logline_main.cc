// logline CLIENT_ID [proxy|client]: builds the process's main logger as start-up does, with the
// context fields of the client id, and logs "hello" to standard output.
#include <unistd.h>

#include <cstdio>

#include "kit/v1/logger/logger.h"
#include "pkg/common/util/client_id.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: logline CLIENT_ID [proxy|client]\n");
    return 2;
  }
  auto id = common::util::ParseDeviceId(argv[1]);
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().What().c_str());
    return 1;
  }
  const bool proxy = argc > 2 && std::string_view(argv[2]) == "proxy";
  using namespace kit::v1::logger;
  auto [log, flush] = NewLogger(
      {WithLevel("info"), WithWriter(platform::zlog::Stdout()), CallerOpt{true}, JsonKvsOpt{true}});
  log = log.With()
            .Int("company_id", id->company_id)
            .Int("device_id", id->device_id)
            .Str("device_name", id->device_name)
            .Str("name", proxy ? "zyproxy-proxy" : "zyproxy-client")
            .Str("binary_name", argv[0])
            .Int("pid", ::getpid())
            .Logger();
  log.Info().Msg("hello");
  flush();
  return 0;
}
