#pragma once

// A test program's application that can hold an error-report client, as the
// daemon's does. A test file that uses it ends with
// #include "moc_holderapplication.cpp" and makes it in its own main().

#include "common/report/ravenholder.h"

#include <QCoreApplication>

class HolderApplication : public QCoreApplication, public RavenHolder
{
    Q_OBJECT
    Q_INTERFACES(RavenHolder)

public:
    HolderApplication(int &argc, char **argv)
        : QCoreApplication(argc, argv)
    {
    }
};

inline RavenHolder &holder()
{
    return *RavenHolder::of(QCoreApplication::instance());
}
