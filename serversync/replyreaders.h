#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QList>
#include <QtGlobal>

#include <memory>

#include "schema/kivara_types.h"
#include "syncmodel/command.h"
#include "syncmodel/showcaseinfo.h"
#include "syncmodel/updateslot.h"

// Readers of the management server's answers. Each one takes the whole
// parsed document, looks up its own part and returns its own result; none
// depends on another, and a document that is not an object gives each its
// empty result. Nesting depth and size are bounded by the JSON parser; the
// readers walk a fixed layout and never recurse on the document.
//
// Document layout of the screen answer:
//   {"product_info": {..., "group": {...}, "commands": [...],
//                     "showcase_info": {...}, "update_schedule": {...},
//                     "server_time_utc": "..."},
//    "binding": {"pricetag": "...", "screen": {...}}}
// The answer to the screen registration has the binding's layout alone:
//   {"binding": {"screen": {...}}}.

// The product information with the binding's price tag; empty when one of
// the required lists ("options", "features", "content", "logos",
// "special_offers") is missing or malformed. Writes no log lines.
std::shared_ptr<kivara::ProductInfo> parse_product_info(const QJsonDocument &document);

// The group of products; empty when "products" is missing or one of its
// products cannot be read.
std::shared_ptr<kivara::Group> parse_group(const QJsonDocument &document);

// The screen of the binding; empty when the binding or its screen is not an
// object.
std::shared_ptr<kivara::Screen> parse_screen_info(const QJsonDocument &document);

// The screen the server registered, from the answer to "/screen/create";
// empty unless both its code and its showcase code are there (not blank,
// not "." or "..").
std::shared_ptr<kivara::Screen> parse_screen(const QJsonDocument &document);

// The server's commands, in document order; malformed elements are skipped
// with a warning.
QList<Command> parse_commands(const QJsonDocument &document);

// The showcase's scheduled action and time zone. When the server sends no
// usable "timezone", it is worked out from "server_time_utc" and the
// showcase's "supposed_local_now".
ShowcaseInfo parse_showcase_info(const QJsonDocument &document);

// The server's update schedule as slots: the meta slots first, then the full
// ones, each in document order. The base time is shifted by the device's
// present offset from UTC, not by the showcase's time zone.
QList<UpdateSlot> parse_update_slots_info(const QJsonDocument &document, const ShowcaseInfo &showcaseInfo);

// Appends the slots of one array of groups (offsets in seconds after the
// base time) and numbers every non-empty group with the next value of
// `group`, which the caller shares between "metadata" and "content".
void parse_update_slots_array(QList<UpdateSlot> &list, const QJsonArray &array, UpdateSlot::Type type,
                              qint64 base, int &group);
