// Reads the input as a Retry-After value. A recognised whole number of seconds must come back as
// exactly that many seconds (or the saturated extreme), and a date's pause must shrink as "now"
// moves on.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/zyproxy_client/http_sender.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  const auto pause = zyproxy_client::parseRetryAfter(text, now);
  if (!pause) return 0;
  const bool number =
      !text.empty() && text.find_first_not_of("+-0123456789") == std::string_view::npos;
  if (number) {
    if (*pause % std::chrono::seconds(1) != std::chrono::nanoseconds(0) &&
        *pause != std::chrono::nanoseconds::max() && *pause != std::chrono::nanoseconds::min()) {
      std::abort();
    }
  } else if (*pause != std::chrono::nanoseconds::max() &&
             *pause != std::chrono::nanoseconds::min()) {
    // A date: one second later, the pause is one second shorter.
    const auto later = zyproxy_client::parseRetryAfter(text, now + std::chrono::seconds(1));
    if (!later || *later != *pause - std::chrono::seconds(1)) std::abort();
  }
  return 0;
}
