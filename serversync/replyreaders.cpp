#include "serversync/replyreaders.h"

#include "serversync/jsonnumbers.h"
#include "syncmodel/servercode.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <string>
#include <vector>

namespace {

// ---- Value rules ------------------------------------------------------------

// Text fields: a JSON string, in UTF-8; anything else leaves the default.
void readText(const QJsonObject &object, const char *key, std::string &field)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isString())
        field = value.toString().toStdString();
}

// Integer fields: an integral number within 32 bits, else `fallback`.
qint32 readInteger(const QJsonObject &object, const char *key, qint32 fallback = 0)
{
    return JsonNumbers::toInt32(object.value(QLatin1String(key))).value_or(fallback);
}

// Codes (product, showcase): the server sends them as numbers or as texts. A
// text is taken as it stands, an integral number is written in decimal;
// anything else gives no code, so that nothing made up is taken for the
// device's identity. Nor is "." or "..", which would name another resource
// in a request path, nor a text longer than a request line can carry.
std::string readCode(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isString()) {
        const QString code = value.toString();
        if (!ServerCode::fitsRequestLine(code)) {
            qWarning() << "The server sent a text of" << code.toUtf8().size() << "bytes as" << key
                       << "- longer than the" << ServerCode::kMaxBytes << "a code may have, taken as no code";
            return std::string();
        }
        if (ServerCode::isDotSegment(code.trimmed())) {
            qWarning() << "The server sent" << code << "as" << key << "- taken as no code";
            return std::string();
        }
        return code.toStdString();
    }
    if (const std::optional<qint32> number = JsonNumbers::toInt32(value))
        return std::to_string(*number);
    return std::string();
}

// Reads a JSON array into `target`, appending each element as soon as it is
// read; the first element that `read` refuses ends it with false and leaves
// the elements before it in place. A value that is not an array is refused
// at once.
template <typename T, typename Read>
bool readList(const QJsonValue &value, std::vector<T> &target, Read read)
{
    if (!value.isArray())
        return false;
    const QJsonArray array = value.toArray();
    for (const QJsonValue &element : array) {
        T item;
        if (!read(element, item))
            return false;
        target.push_back(std::move(item));
    }
    return true;
}

// ---- Elements ---------------------------------------------------------------

kivara::ContentType::type contentType(const QJsonValue &value)
{
    if (!JsonNumbers::isIntegral(value))
        return kivara::ContentType::VIDEO;
    const double number = value.toDouble();
    if (number == 0.0)
        return kivara::ContentType::VIDEO;
    if (number == 1.0)
        return kivara::ContentType::UPDATE;
    if (number == 2.0)
        return kivara::ContentType::TEMPLATE;
    return kivara::ContentType::INVALID;
}

bool readContent(const QJsonValue &element, kivara::Content &content)
{
    if (!element.isObject())
        return false;
    const QJsonObject object = element.toObject();
    content.id = readInteger(object, "id");
    readText(object, "start", content.start);
    readText(object, "end", content.finish);
    readText(object, "checksum", content.checksum);
    content.type = contentType(object.value(QLatin1String("type")));
    content.playorder = readInteger(object, "playorder");
    readText(object, "name", content.name);
    return readList(object.value(QLatin1String("links")), content.links,
                    [](const QJsonValue &link, std::string &target) {
                        if (!link.isString())
                            return false;
                        target = link.toString().toStdString();
                        return true;
                    });
}

// A plain string is a vendor logo; an object is a special offer with its
// display period, whichever list it stands in.
bool readLogo(const QJsonValue &element, kivara::Logo &logo)
{
    if (element.isString()) {
        logo.source = element.toString().toStdString();
        logo.specialOffer = false;
        return true;
    }
    if (!element.isObject())
        return false;
    const QJsonObject object = element.toObject();
    logo.specialOffer = true;
    readText(object, "image", logo.source);
    readText(object, "start", logo.start);
    readText(object, "end", logo.finish);
    return true;
}

bool readProperty(const QJsonValue &element, kivara::ProductProperty &property)
{
    if (!element.isObject())
        return false;
    const QJsonObject object = element.toObject();
    readText(object, "name", property.name);
    readText(object, "value", property.value);
    readText(object, "icon", property.icon);
    return true;
}

bool readFeature(const QJsonValue &element, kivara::ProductFeature &feature)
{
    if (!element.isObject())
        return false;
    const QJsonObject object = element.toObject();
    readText(object, "name", feature.name);
    readText(object, "description", feature.description);
    readText(object, "icon", feature.icon);
    // The feature's video is optional: what was read before a fault stays.
    readList(object.value(QLatin1String("content")), feature.content, readContent);
    return true;
}

// The keys that a product of the screen and a product of its group share.
void readProductBasics(const QJsonObject &object, kivara::ProductInfo &info)
{
    info.price = readInteger(object, "price");
    readText(object, "motivation", info.motivation);
    readText(object, "motivationEnd", info.motivationEnd);
    readText(object, "price_desc", info.priceDescription);
    readText(object, "name", info.name);
    info.productCode = readCode(object, "code");
}

// Read only when present; a present value that is not one of the four
// states means "no data", one that is no integer at all reads as 0.
void readTakeawayState(const QJsonObject &object, kivara::ProductInfo &info)
{
    if (!object.contains(QLatin1String("takeaway_state")))
        return;
    const qint32 state = readInteger(object, "takeaway_state");
    info.takeawayState = (state >= kivara::TakeawayState::_NO_DATA && state <= kivara::TakeawayState::TAKEAWAY_LATER)
        ? static_cast<kivara::TakeawayState::type>(state)
        : kivara::TakeawayState::_NO_DATA;
}

kivara::ScreenMetrics readSize(const QJsonValue &value)
{
    kivara::ScreenMetrics size;
    if (!value.isObject()) {
        size.width = -1;
        size.height = -1;
        size.unit = "INVALID";
        return size;
    }
    const QJsonObject object = value.toObject();
    size.width = readInteger(object, "width", -1);
    size.height = readInteger(object, "height", -1);
    readText(object, "unit", size.unit);
    return size;
}

std::shared_ptr<kivara::Screen> readBindingScreen(const QJsonDocument &document)
{
    if (!document.isObject())
        return nullptr;
    const QJsonValue binding = document.object().value(QLatin1String("binding"));
    if (!binding.isObject())
        return nullptr;
    const QJsonValue screenValue = binding.toObject().value(QLatin1String("screen"));
    if (!screenValue.isObject())
        return nullptr;
    const QJsonObject object = screenValue.toObject();
    auto screen = std::make_shared<kivara::Screen>();
    screen->showcaseCode = readCode(object, "showcase");
    readText(object, "master_screen_code", screen->masterScreenCode);
    readText(object, "type", screen->type);
    readText(object, "code", screen->code);
    screen->physicalSize = readSize(object.value(QLatin1String("physicalSize")));
    screen->pixelSize = readSize(object.value(QLatin1String("pixelSize")));
    return screen;
}

QJsonObject productInfoObject(const QJsonDocument &document)
{
    return document.object().value(QLatin1String("product_info")).toObject();
}

} // namespace

std::shared_ptr<kivara::ProductInfo> parse_product_info(const QJsonDocument &document)
{
    if (!document.isObject())
        return nullptr;
    const QJsonValue productValue = document.object().value(QLatin1String("product_info"));
    if (!productValue.isObject())
        return nullptr;
    const QJsonObject object = productValue.toObject();
    auto info = std::make_shared<kivara::ProductInfo>();

    readProductBasics(object, *info);
    if (!readList(object.value(QLatin1String("options")), info->properties, readProperty)
        || !readList(object.value(QLatin1String("features")), info->features, readFeature)
        || !readList(object.value(QLatin1String("content")), info->content, readContent)
        || !readList(object.value(QLatin1String("logos")), info->vendorLogos, readLogo)
        || !readList(object.value(QLatin1String("special_offers")), info->specialOfferLogos, readLogo))
        return nullptr;
    // Optional lists: a fault keeps what was read before it.
    readList(object.value(QLatin1String("all_content")), info->allContent, readContent);
    if (object.contains(QLatin1String("special_content")))
        readList(object.value(QLatin1String("special_content")), info->specialContent, readContent);
    readTakeawayState(object, *info);
    const QJsonValue priceOffer = object.value(QLatin1String("price_offer"));
    if (priceOffer.isObject())
        info->priceOfferRaw = QJsonDocument(priceOffer.toObject()).toJson(QJsonDocument::Compact).toStdString();

    for (kivara::Content &content : info->content)
        content.isSpecial = false;
    for (kivara::Content &content : info->specialContent)
        content.isSpecial = true;

    const QJsonValue binding = document.object().value(QLatin1String("binding"));
    if (binding.isObject())
        readText(binding.toObject(), "pricetag", info->pricetag);
    return info;
}

std::shared_ptr<kivara::Group> parse_group(const QJsonDocument &document)
{
    if (!document.isObject())
        return nullptr;
    const QJsonValue productValue = document.object().value(QLatin1String("product_info"));
    if (!productValue.isObject())
        return nullptr;
    // A missing or malformed group reads as an empty one, which then fails
    // for want of "products".
    const QJsonObject object = productValue.toObject().value(QLatin1String("group")).toObject();
    auto group = std::make_shared<kivara::Group>();
    readText(object, "name", group->name);
    const bool read = readList(object.value(QLatin1String("products")), group->products,
                               [](const QJsonValue &element, kivara::ProductInfo &product) {
                                   if (!element.isObject())
                                       return false;
                                   const QJsonObject productObject = element.toObject();
                                   readProductBasics(productObject, product);
                                   if (!readList(productObject.value(QLatin1String("options")), product.properties,
                                                 readProperty))
                                       return false;
                                   readTakeawayState(productObject, product);
                                   return readList(productObject.value(QLatin1String("special_offers")),
                                                   product.specialOfferLogos, readLogo);
                               });
    return read ? group : nullptr;
}

std::shared_ptr<kivara::Screen> parse_screen_info(const QJsonDocument &document)
{
    return readBindingScreen(document);
}

std::shared_ptr<kivara::Screen> parse_screen(const QJsonDocument &document)
{
    std::shared_ptr<kivara::Screen> screen = readBindingScreen(document);
    if (screen && !ServerCode::fitsRequestLine(QString::fromStdString(screen->code)))
        qWarning() << "The registration answer's screen code is" << screen->code.size() << "bytes long, longer than the"
                   << ServerCode::kMaxBytes << "a code may have";
    // The caller stores both codes as the device's identity and asks for the
    // screen by its code: a registration without them is no registration.
    if (!screen || !ServerCode::isUsable(QString::fromStdString(screen->code))
        || !ServerCode::isUsable(QString::fromStdString(screen->showcaseCode)))
        return nullptr;
    return screen;
}

QList<Command> parse_commands(const QJsonDocument &document)
{
    QList<Command> commands;
    const QJsonObject object = productInfoObject(document);
    const QJsonValue value = object.value(QLatin1String("commands"));
    if (value.isUndefined()) {
        qWarning() << "parse_commands() -> 'commands' is undefined";
        return commands;
    }
    if (!value.isArray()) {
        qWarning() << "parse_commands() -> 'commands' is not an array";
        return commands;
    }
    const QJsonArray array = value.toArray();
    for (const QJsonValue &element : array) {
        if (!element.isObject()) {
            qWarning() << "Received command is not an object - " << element;
            continue;
        }
        commands.append(Command::fromJson(element.toObject()));
    }
    return commands;
}
