#pragma once

#include <QString>

// What a start finds in its settings file, as one line for the log when the
// file is there but gives nothing to start with: an empty file, or one that
// cannot be read, holds none of the device's identity (the server's address
// and token, the screen code), and the start goes on without it, as a first
// start does. Empty when the file is missing (a first start) or can be read.
// Call before anything writes the file.
QString settingsFileProblem(const QString &path);
