#pragma once

#include <QString>

// The device's identity codes (screen, showcase, product) as the server and
// its commands hand them over. A code ends up as one segment of a request
// path; "." and ".." would be resolved as dot segments there, percent-encoded
// or not, and so ask for another resource.
namespace ServerCode {

// "." or "..": nothing can make such a text a path segment of its own.
bool isDotSegment(const QString &code);

// A code the device may take: neither blank nor a dot segment (also with
// blanks around it).
bool isUsable(const QString &code);

} // namespace ServerCode
