// The standard reason phrase of an HTTP status code, as errors and log lines quote it.
//
//   StatusText(404)  // "Not Found"
//   StatusText(599)  // "": no standard reason
#pragma once

#include <string_view>

namespace common::tx::http {

// The reason phrase of a registered status code; the empty text for any other number.
std::string_view StatusText(long code);

}  // namespace common::tx::http
