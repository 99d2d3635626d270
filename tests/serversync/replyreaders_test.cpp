/*
 * Checks the readers that turn server JSON answers into product, group, screen, showcase,
 * update-slot and command structures. Each test runs a table of JSON snippets through one reader
 * and compares the result, flattened to one string by a helper, with the expected text. The tables
 * pin down which malformed inputs make a reader return nullptr or an empty result, and which
 * fields fall back to a default value instead. Product snippets are laid over a minimal
 * "product_info" that already reads, so each case differs from a good answer in one place only.
 */
#include "tests/support/jsontext.h"
#include "serversync/kivaraapi.h"
#include "serversync/replyreaders.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// A document that is not an object, such as an array, gives an empty QJsonObject, as
// QJsonDocument::object() does.
QJsonObject parseObject(const QByteArray &json)
{
    return parseJson(json).object();
}

// The smallest "product_info" that reads: every required list present and
// empty.
const char kMinimalProduct[] =
    R"({"options": [], "features": [], "content": [], "logos": [], "special_offers": []})";

// A screen answer whose "product_info" is the minimal one with the keys of
// `fragment` put over it and the keys of `removed` taken out, and a binding
// with a price tag.
QJsonDocument productDocument(const QByteArray &fragment, const QStringList &removed = {})
{
    // Keys are laid over first and removed after, so a key named in both ends up absent; insert()
    // replaces a list already there, e.g. {"options": {...}} swaps out the empty options list.
    QJsonObject product = parseObject(kMinimalProduct);
    const QJsonObject extra = parseObject(fragment);
    for (auto it = extra.begin(); it != extra.end(); ++it)
        product.insert(it.key(), it.value());
    for (const QString &key : removed)
        product.remove(key);
    QJsonObject document;
    document.insert(QStringLiteral("product_info"), product);
    // The binding's price tag is what the last case of FieldsFollowTheValueRules expects to find
    // in pricetag, even though it sits outside "product_info".
    document.insert(QStringLiteral("binding"), parseObject(R"({"pricetag": "https://cdn.test/tag.png"})"));
    return QJsonDocument(document);
}

// Renders items as "id type N regular|special [links]" joined by " | ", e.g. {id 1, type 7, links
// a} read back as "1 type -1 regular [a]".
std::string contentList(const std::vector<kivara::Content> &items)
{
    std::string result;
    for (const kivara::Content &c : items) {
        std::string links;
        for (const std::string &link : c.links)
            links += (links.empty() ? "" : ",") + link;
        result += (result.empty() ? "" : " | ") + std::to_string(c.id) + " type " + std::to_string(c.type)
            + (c.isSpecial ? " special" : " regular") + " [" + links + "]";
    }
    return result;
}

// Each logo becomes "source vendor|offer start/finish"; a plain logo has empty start and finish,
// giving "…png vendor /".
std::string logoList(const std::vector<kivara::Logo> &logos)
{
    std::string result;
    for (const kivara::Logo &l : logos)
        result += (result.empty() ? "" : " | ") + l.source + (l.specialOffer ? " offer " : " vendor ") + l.start
            + "/" + l.finish;
    return result;
}

// Renders metrics as "WIDTHxHEIGHT unit", e.g. "1920x1080 px" or "-1x-1 INVALID".
std::string size(const kivara::ScreenMetrics &m)
{
    return std::to_string(m.width) + "x" + std::to_string(m.height) + " " + m.unit;
}

using ProductField = std::function<std::string(const kivara::ProductInfo &)>;

// Each ProductField picks one field as text, so one table can check different fields;
// std::to_string makes -1 and 0 defaults visible.
const ProductField price = [](const kivara::ProductInfo &i) { return std::to_string(i.price); };
const ProductField code = [](const kivara::ProductInfo &i) { return i.productCode; };
const ProductField takeaway = [](const kivara::ProductInfo &i) { return std::to_string(i.takeawayState); };
const ProductField content = [](const kivara::ProductInfo &i) { return contentList(i.content); };
const ProductField allContent = [](const kivara::ProductInfo &i) { return contentList(i.allContent); };
const ProductField specialContent = [](const kivara::ProductInfo &i) { return contentList(i.specialContent); };
// Reads only the first feature's content; "no feature" tells an empty features list apart from a
// feature whose content is empty.
const ProductField featureContent = [](const kivara::ProductInfo &i) {
    return i.features.empty() ? std::string("no feature") : contentList(i.features.front().content);
};

// Array, broken JSON, empty body and bare string all fail to be an object, so every reader must
// give its empty form, and the update slots are read with that invalid showcase.
TEST(ProductInfoReader, NonObjectBodiesGiveEmptyResults)
{
    for (const QByteArray body : {QByteArray("[1, 2]"), QByteArray("not json {"), QByteArray(""),
                                  QByteArray("\"text\"")}) {
        SCOPED_TRACE(body.toStdString());
        const QJsonDocument document = QJsonDocument::fromJson(body);
        EXPECT_EQ(parse_product_info(document), nullptr);
        EXPECT_EQ(parse_group(document), nullptr);
        EXPECT_EQ(parse_screen_info(document), nullptr);
        EXPECT_EQ(parse_screen(document), nullptr);
        EXPECT_TRUE(parse_commands(document).isEmpty());
        const ShowcaseInfo showcase = parse_showcase_info(document);
        EXPECT_EQ(showcase.action(), ShowcaseInfo::InvalidAction);
        EXPECT_EQ(showcase.timezone(), ShowcaseInfo::NoTimezone);
        EXPECT_TRUE(parse_update_slots_info(document, showcase).isEmpty());
    }
}

// Any one required list missing, of the wrong type, or holding one bad element rejects the whole
// product; a content item without "links", or with a non-string link, is such an element.
TEST(ProductInfoReader, FaultyRequiredListGivesNone)
{
    struct Case
    {
        const char *fragment;
        QStringList removed;
    };
    const std::vector<Case> cases = {
        {"{}", {"options"}},
        {"{}", {"features"}},
        {"{}", {"content"}},
        {"{}", {"logos"}},
        {"{}", {"special_offers"}},
        {R"({"options": {"name": "colour"}})", {}},
        {R"({"options": [{"name": "colour"}, "red"]})", {}},
        {R"({"features": "none"})", {}},
        {R"({"features": [{"name": "a"}, 3]})", {}},
        {R"({"content": [{"id": 1, "links": ["a"]}, {"id": 2}]})", {}},
        {R"({"content": [{"id": 1, "links": ["a", 7]}]})", {}},
        {R"({"content": [{"id": 1, "links": "a"}]})", {}},
        {R"({"content": [["a"]]})", {}},
        {R"({"logos": [42]})", {}},
        {R"({"special_offers": [null]})", {}},
        {R"({"logos": "https://cdn.test/logo.png"})", {}},
    };
    // Guards the table: the untouched minimal document must read, so each nullptr below comes from
    // its own case alone.
    ASSERT_NE(parse_product_info(productDocument("{}")), nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.fragment) + " without " + c.removed.join(',').toStdString());
        EXPECT_EQ(parse_product_info(productDocument(c.fragment, c.removed)), nullptr);
    }
}

// Price is kept only as an integer that fits in 32 bits (2147483648 gives 0, -2147483648 stays); a
// numeric code becomes its decimal text; takeaway_state gives -1 when missing or out of range (5)
// but 0 for null or 1.5; price_offer is kept as compact JSON text only when it is an object.
TEST(ProductInfoReader, FieldsFollowTheValueRules)
{
    struct Case
    {
        const char *fragment;
        ProductField field;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"({"price": 199})", price, "199"},
        {R"({"price": 199.5})", price, "0"},
        {R"({"price": "199"})", price, "0"},
        {R"({"price": -2147483648})", price, "-2147483648"},
        {R"({"price": 2147483648})", price, "0"},
        {R"({"price": 1e300})", price, "0"},
        {R"({"price": 9223372036854775808})", price, "0"},
        {R"({"code": 42})", code, "42"},
        // Codes sent as texts are kept, leading zeros and all.
        {R"({"code": "42"})", code, "42"},
        {R"({"code": "P-0042"})", code, "P-0042"},
        // Nothing that is neither gives a made-up code.
        {R"({})", code, ""},
        {R"({"code": 4.5})", code, ""},
        {R"({"code": 1e19})", code, ""},
        {R"({"code": true})", code, ""},
        // Dots would be resolved away in a request path, blanks around them
        // or not; other texts of dots are codes like any other.
        {R"({"code": "."})", code, ""},
        {R"({"code": ".."})", code, ""},
        {R"({"code": " .. "})", code, ""},
        {R"({"code": " ."})", code, ""},
        {R"({"code": "\t..\n"})", code, ""},
        {R"({"code": "..."})", code, "..."},
        {R"({"code": ". ."})", code, ". ."},
        {R"({"takeaway_state": 5})", takeaway, "-1"},
        {R"({})", takeaway, "-1"},
        {R"({"takeaway_state": 2})", takeaway, "2"},
        {R"({"takeaway_state": 0})", takeaway, "0"},
        {R"({"takeaway_state": -1})", takeaway, "-1"},
        {R"({"takeaway_state": null})", takeaway, "0"},
        {R"({"takeaway_state": 1.5})", takeaway, "0"},
        {R"({"price_offer": {"old": 250, "new": 199, "tags": ["a", "b"]}})",
         [](const kivara::ProductInfo &i) { return i.priceOfferRaw; }, R"({"new":199,"old":250,"tags":["a","b"]})"},
        {R"({"price_offer": "{\"old\": 250}"})", [](const kivara::ProductInfo &i) { return i.priceOfferRaw; }, ""},
        {R"({"name": "K\u00e4se", "motivation": 5, "motivationEnd": "soon", "price_desc": ["x"]})",
         [](const kivara::ProductInfo &i) {
             return i.name + "|" + i.motivation + "|" + i.motivationEnd + "|" + i.priceDescription;
         },
         "K\xc3\xa4se||soon|"},
        {R"({})", [](const kivara::ProductInfo &i) { return i.pricetag; }, "https://cdn.test/tag.png"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fragment);
        // ASSERT stops a case with no product before c.field would dereference nullptr.
        const auto info = parse_product_info(productDocument(c.fragment));
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(c.field(*info), c.expected);
    }
}

// Unlike the required "content" list, these lists skip bad items and keep the rest.
TEST(ProductInfoReader, ContentListsKeepWhatTheirRulesAllow)
{
    struct Case
    {
        const char *fragment;
        ProductField field;
        std::string expected;
    };
    // Content type 7 or -3 reads as -1 and a non-integer type reads as 0; all_content keeps only
    // items with at least one link (ids 2 and 3 are dropped); special_content items are marked
    // special; a features item with a numeric link is dropped.
    const std::vector<Case> cases = {
        {R"({"content": [{"id": 1, "type": 7, "links": ["a"]}, {"id": 2, "links": []},
                         {"id": 3, "type": -3, "links": ["b", "c"]}, {"id": 4, "type": 2, "links": []},
                         {"id": 5, "type": 1.5, "links": []}, {"id": 6, "type": "1", "links": []}]})",
         content,
         "1 type -1 regular [a] | 2 type 0 regular [] | 3 type -1 regular [b,c] | 4 type 2 regular [] | "
         "5 type 0 regular [] | 6 type 0 regular []"},
        // "isSpecial" is not the server's to say.
        {R"({"content": [{"id": 1, "links": [], "isSpecial": true}]})", content, "1 type 0 regular []"},
        {R"({"all_content": [{"id": 1, "links": ["a"]}, {"id": 2}, {"id": 3, "links": []}]})", allContent,
         "1 type 0 regular [a]"},
        {R"({"all_content": "none"})", allContent, ""},
        {R"({"special_content": [{"id": 8, "links": ["s"]}, 5]})", specialContent, "8 type 0 special [s]"},
        {R"({"features": [{"name": "f", "content": [{"id": 9, "links": []}, {"id": 10, "links": [1]}]}]})",
         featureContent, "9 type 0 regular []"},
        {R"({"features": [{"name": "f", "content": 3}]})", featureContent, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fragment);
        const auto info = parse_product_info(productDocument(c.fragment));
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(c.field(*info), c.expected);
    }
}

// The form of each entry decides the flag: a bare string is a vendor logo with no dates, and an
// object is an offer with image, start and end. This holds in "special_offers" too, where a
// non-string image leaves the source empty but keeps the entry.
TEST(ProductInfoReader, LogoFormDecidesSpecialOffer)
{
    const auto info = parse_product_info(productDocument(
        R"({"logos": ["https://cdn.test/v.png", {"image": "https://cdn.test/o.png", "start": "s1", "end": "e1"}],
            "special_offers": ["https://cdn.test/plain.png", {"image": 5, "start": "s2"}]})"));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(logoList(info->vendorLogos), "https://cdn.test/v.png vendor / | https://cdn.test/o.png offer s1/e1");
    EXPECT_EQ(logoList(info->specialOfferLogos), "https://cdn.test/plain.png vendor / |  offer s2/");
}

// A group needs an object "group" with a "products" list; each product needs only "options" and
// "special_offers" lists, and one bad product rejects the group. In the last case content and
// logos of group products are not read (counts 0), and price 2.5 gives 0.
TEST(GroupReader, ReadsItsProductsOrNothing)
{
    struct Case
    {
        const char *productInfo;
        bool empty;
        // Fields are productCode, price, takeawayState, then the sizes of properties,
        // specialOfferLogos, content and vendorLogos.
        std::string expected; // name: products as "code price takeaway options offers content"
    };
    const std::vector<Case> cases = {
        {R"({"group": {"name": "Shelf", "products": []}})", false, "Shelf:"},
        {R"({"group": {"name": "Shelf"}})", true, ""},
        {R"({})", true, ""},
        {R"({"group": "Shelf"})", true, ""},
        {R"({"group": {"products": [{"options": [], "special_offers": []}, 7]}})", true, ""},
        {R"({"group": {"products": [{"special_offers": []}]}})", true, ""},
        {R"({"group": {"products": [{"options": []}]}})", true, ""},
        {R"({"group": {"products": [{"options": [], "special_offers": [3]}]}})", true, ""},
        {R"({"group": {"name": "Shelf", "products": [
              {"code": "A-1", "price": 10, "takeaway_state": 5, "options": [{"name": "n"}],
               "special_offers": ["https://cdn.test/x.png"], "content": [{"id": 1, "links": []}],
               "logos": ["https://cdn.test/y.png"]},
              {"code": 12, "price": 2.5, "options": [], "special_offers": []}]}})",
         false, "Shelf:A-1 10 -1 1 1 0 0|12 0 -1 0 0 0 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.productInfo);
        // Group answers are built by hand, not with productDocument, so no binding or minimal
        // product lists are present.
        QJsonObject document;
        document.insert(QStringLiteral("product_info"), parseObject(c.productInfo));
        const auto group = parse_group(QJsonDocument(document));
        if (c.empty) {
            EXPECT_EQ(group, nullptr);
            continue;
        }
        ASSERT_NE(group, nullptr);
        std::string products;
        for (const kivara::ProductInfo &p : group->products)
            products += (products.empty() ? "" : "|") + p.productCode + " " + std::to_string(p.price) + " "
                + std::to_string(p.takeawayState) + " " + std::to_string(p.properties.size()) + " "
                + std::to_string(p.specialOfferLogos.size()) + " " + std::to_string(p.content.size()) + " "
                + std::to_string(p.vendorLogos.size());
        EXPECT_EQ(group->name + ":" + products, c.expected);
    }
}

// "none" marks a null screen, so a missing screen differs from one with all fields empty.
std::string screenSummary(const std::shared_ptr<kivara::Screen> &screen)
{
    if (!screen)
        return "none";
    return screen->code + " showcase '" + screen->showcaseCode + "' master '" + screen->masterScreenCode + "' type '"
        + screen->type + "' physical " + size(screen->physicalSize) + " pixel " + size(screen->pixelSize);
}

// parse_screen_info reads binding.screen and needs no code. A numeric showcase becomes text, and a
// non-integer or dots-only showcase becomes empty. A size that is missing or not an object gives
// -1x-1 INVALID; inside an object, bad width or height gives -1 and a missing or non-string unit
// gives an empty unit.
TEST(ScreenReader, ReadsTheBindingsScreen)
{
    struct Case
    {
        const char *document;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"({"binding": {"screen": {"code": "S-1", "showcase": 12, "master_screen_code": "M", "type": "tv",
                                    "pixelSize": {"width": 1920, "height": 1080, "unit": "px"}}}})",
         "S-1 showcase '12' master 'M' type 'tv' physical -1x-1 INVALID pixel 1920x1080 px"},
        {R"({"binding": {"screen": {"showcase": "SC-7",
                                    "physicalSize": {"width": 52.5, "height": "30", "unit": 1},
                                    "pixelSize": [1920, 1080]}}})",
         " showcase 'SC-7' master '' type '' physical -1x-1  pixel -1x-1 INVALID"},
        {R"({"binding": {"screen": {"showcase": 1.5, "physicalSize": {"width": 3000000000, "height": 30}}}})",
         " showcase '' master '' type '' physical -1x30  pixel -1x-1 INVALID"},
        {R"({"binding": {"screen": {}}})", " showcase '' master '' type '' physical -1x-1 INVALID pixel -1x-1 INVALID"},
        {R"({"binding": {"screen": {"code": "S-1", "showcase": ".."}}})",
         "S-1 showcase '' master '' type '' physical -1x-1 INVALID pixel -1x-1 INVALID"},
        {R"({"binding": {"screen": {"code": "S-1", "showcase": " .. "}}})",
         "S-1 showcase '' master '' type '' physical -1x-1 INVALID pixel -1x-1 INVALID"},
        {R"({"binding": {"screen": {"code": "S-1", "showcase": "\t.\r\n"}}})",
         "S-1 showcase '' master '' type '' physical -1x-1 INVALID pixel -1x-1 INVALID"},
        {R"({"binding": {"screen": "S-1"}})", "none"},
        {R"({"binding": {}})", "none"},
        {R"({"binding": []})", "none"},
        {R"({"product_info": {"screen": {"code": "S-1"}}})", "none"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.document);
        EXPECT_EQ(screenSummary(parse_screen_info(parseJson(c.document))), c.expected);
    }
}

// parse_screen gives a screen only when code is a non-blank string and showcase is an integer or a
// non-blank string; the same fields at the top level, outside "binding", give none.
TEST(ScreenReader, ARegistrationNeedsBothCodes)
{
    struct Case
    {
        const char *document;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"({"binding": {"screen": {"code": "S-9", "showcase": 12}}})",
         "S-9 showcase '12' master '' type '' physical -1x-1 INVALID pixel -1x-1 INVALID"},
        {R"({"binding": {"screen": {"code": "S-9", "showcase": "SC-3"}}})",
         "S-9 showcase 'SC-3' master '' type '' physical -1x-1 INVALID pixel -1x-1 INVALID"},
        {R"({"binding": {"screen": {"showcase": 12}}})", "none"},
        {R"({"binding": {"screen": {"code": "", "showcase": 12}}})", "none"},
        {R"({"binding": {"screen": {"code": "  ", "showcase": 12}}})", "none"},
        {R"({"binding": {"screen": {"code": 5, "showcase": 12}}})", "none"},
        {R"({"binding": {"screen": {"code": "S-9"}}})", "none"},
        {R"({"binding": {"screen": {"code": "S-9", "showcase": 2.5}}})", "none"},
        {R"({"binding": {"screen": {"code": "S-9", "showcase": " "}}})", "none"},
        {R"({"screen": {"code": "S-9", "showcase": 12}})", "none"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.document);
        EXPECT_EQ(screenSummary(parse_screen(parseJson(c.document))), c.expected);
    }
}

// A default reply starts with no product and no timezone; copying it copies the shared pointer, so
// both replies point at one parsed struct.
TEST(ProductInfoReply, CopiesShareTheParsedStructs)
{
    const QJsonDocument document = productDocument(R"({"code": 7})");
    KivaraApi::ProductInfoReply reply;
    EXPECT_EQ(reply.productInfo, nullptr);
    EXPECT_EQ(reply.showcaseInfo.timezone(), ShowcaseInfo::NoTimezone);
    reply.productInfo = parse_product_info(document);
    const KivaraApi::ProductInfoReply copy = reply;
    EXPECT_EQ(copy.productInfo.get(), reply.productInfo.get());
    EXPECT_EQ(copy.productInfo->productCode, "7");
}

} // namespace
