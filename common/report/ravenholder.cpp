/*
 * Gives RavenHolder its out-of-line destructor and finds the holder part of an object.
 */
#include "common/report/ravenholder.h"

RavenHolder::~RavenHolder() = default;

RavenHolder *RavenHolder::of(QObject *object)
{
    return object ? qobject_cast<RavenHolder *>(object) : nullptr;
}
