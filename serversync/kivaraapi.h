#pragma once

#include <QList>
#include <QMetaType>

#include <memory>

#include "schema/kivara_types.h"
#include "serversync/model/command.h"
#include "serversync/model/showcaseinfo.h"
#include "serversync/model/updateslot.h"

// The daemon's client of the management server.
class KivaraApi
{
public:
    // Everything the answer to a screen request carries, as the reply
    // readers (serversync/replyreaders.h) read it from one document. A plain
    // value: copies share the parsed structs through the pointers and the
    // lists implicitly.
    struct ProductInfoReply
    {
        std::shared_ptr<kivara::ProductInfo> productInfo; // never empty in a reply handed on
        std::shared_ptr<kivara::Group> group;             // empty: no usable group
        QList<Command> commands;
        ShowcaseInfo showcaseInfo;
        QList<UpdateSlot> updateSlots;
        std::shared_ptr<kivara::Screen> screen;           // empty: no usable screen
    };
};

Q_DECLARE_METATYPE(KivaraApi::ProductInfoReply)
