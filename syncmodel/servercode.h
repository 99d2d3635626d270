#pragma once

#include <QString>

// The device's identity codes (screen, showcase, product) as the server, its
// commands and the RPC clients hand them over. A code ends up in the line of
// every later request: as one segment of its path, where "." and ".." would
// be resolved as dot segments, percent-encoded or not, and so ask for another
// resource, and in its query.
namespace ServerCode {

// The longest code the device takes, in bytes of UTF-8 (real codes are a few
// dozen). A request line carries at most three codes (the screen's or the
// showcase's in the path, the product's and the showcase's in the query),
// and percent-encoding makes each byte three: 3 x 3 x 256 = 2304 bytes. With
// the API root's path, the device's other query items and the method, about
// 1 KiB at most, the line stays well under the 8 KiB that common servers
// take; a longer one is refused (414), and so would be every later request.
constexpr int kMaxBytes = 256;

// "." or "..": nothing can make such a text a path segment of its own.
bool isDotSegment(const QString &code);

// At most kMaxBytes of UTF-8.
bool fitsRequestLine(const QString &code);

// A code the device may take: neither blank nor a dot segment (also with
// blanks around it), and within kMaxBytes.
bool isUsable(const QString &code);

} // namespace ServerCode
