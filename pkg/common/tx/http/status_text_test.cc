/*
 * Runs StatusText over one table of registered and unregistered codes and compares each result
 * with the phrase expected for it.
 */
#include "pkg/common/tx/http/status_text.h"

#include <gtest/gtest.h>

namespace common::tx::http {
namespace {

TEST(StatusTextTest, ReasonOfEveryClassAndNoneForAnUnknownCode) {
  // The empty rows cover gaps inside the ranges in use as well as 0 and numbers outside three
  // digits; -404 shows that the sign counts.
  const struct {
    long code;
    const char* reason;
  } cases[] = {
      {100, "Continue"},
      {103, "Early Hints"},
      {200, "OK"},
      {203, "Non-Authoritative Information"},
      {226, "IM Used"},
      {303, "See Other"},
      {308, "Permanent Redirect"},
      {402, "Payment Required"},
      {407, "Proxy Authentication Required"},
      {413, "Request Entity Too Large"},
      {416, "Requested Range Not Satisfiable"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {425, "Too Early"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {505, "HTTP Version Not Supported"},
      {508, "Loop Detected"},
      {511, "Network Authentication Required"},
      // Numbers that no standard names.
      {0, ""},
      {199, ""},
      {306, ""},
      {419, ""},
      {509, ""},
      {599, ""},
      {1000, ""},
      {-404, ""},
  };
  // A mismatch does not end the loop, and the streamed code names the row.
  for (const auto& c : cases) EXPECT_EQ(StatusText(c.code), c.reason) << c.code;
}

}  // namespace
}  // namespace common::tx::http
