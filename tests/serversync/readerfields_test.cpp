// The fields of content items, properties and features that the screen
// answer carries as they reach the product information: each key lands in
// its own field, and a value of the wrong kind leaves the field's default.

#include "tests/support/jsontext.h"
#include "serversync/replyreaders.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

namespace {

using Field = std::function<std::string(const kivara::ProductInfo &)>;

struct FieldCase
{
    const char *name;
    // The "product_info" of the answer.
    const char *product;
    Field field;
    std::string expected;
};

void PrintTo(const FieldCase &c, std::ostream *out)
{
    *out << c.name;
}

// The lists an answer needs in order to be read, with the case's lists over them.
QJsonDocument answerWith(const char *product)
{
    QJsonObject info = parseJson(R"({"options": [], "features": [], "content": [], "logos": [],
                                     "special_offers": []})")
                           .object();
    const QJsonObject extra = parseJson(product).object();
    for (auto it = extra.begin(); it != extra.end(); ++it)
        info.insert(it.key(), it.value());
    return QJsonDocument(QJsonObject{{QStringLiteral("product_info"), info}});
}

const kivara::Content &firstContent(const kivara::ProductInfo &info)
{
    static const kivara::Content none;
    return info.content.empty() ? none : info.content.front();
}

const kivara::ProductProperty &firstProperty(const kivara::ProductInfo &info)
{
    static const kivara::ProductProperty none;
    return info.properties.empty() ? none : info.properties.front();
}

const kivara::ProductFeature &firstFeature(const kivara::ProductInfo &info)
{
    static const kivara::ProductFeature none;
    return info.features.empty() ? none : info.features.front();
}

const Field playorder = [](const kivara::ProductInfo &i) { return std::to_string(firstContent(i).playorder); };
const Field contentName = [](const kivara::ProductInfo &i) { return firstContent(i).name; };
const Field checksum = [](const kivara::ProductInfo &i) { return firstContent(i).checksum; };
const Field propertyName = [](const kivara::ProductInfo &i) { return firstProperty(i).name; };
const Field propertyIcon = [](const kivara::ProductInfo &i) { return firstProperty(i).icon; };
const Field featureName = [](const kivara::ProductInfo &i) { return firstFeature(i).name; };
const Field featureDescription = [](const kivara::ProductInfo &i) { return firstFeature(i).description; };
const Field featureIcon = [](const kivara::ProductInfo &i) { return firstFeature(i).icon; };
const Field featureContentName = [](const kivara::ProductInfo &i) {
    return firstFeature(i).content.empty() ? std::string("none") : firstFeature(i).content.front().name;
};

// Each value is distinct from every other key's, so that a field read from
// the wrong key shows.
const char kItem[] = R"({"content": [{"id": 7, "links": ["https://cdn.test/a.m4v"], "playorder": 3,
                          "name": "Spring \u00e9dition", "checksum": "0cc175b9c0f1b6a831c399e269772661",
                          "start": "2026-01-01 00:00:00", "end": "2026-02-01 00:00:00"}]})";
const char kProperty[] = R"({"options": [{"name": "Colour", "value": "Blue", "icon": "https://cdn.test/colour.png"}]})";
const char kFeature[] = R"({"features": [{"name": "Camera", "description": "Three lenses",
                             "icon": "https://cdn.test/camera.png",
                             "content": [{"id": 8, "links": ["https://cdn.test/b.m4v"], "name": "Lens film"}]}]})";

class ReaderFieldTest : public ::testing::TestWithParam<FieldCase>
{
};

TEST_P(ReaderFieldTest, ReachesItsField)
{
    const FieldCase &c = GetParam();
    const auto info = parse_product_info(answerWith(c.product));
    ASSERT_NE(info, nullptr) << c.product;
    EXPECT_EQ(c.field(*info), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ReaderFieldTest,
    ::testing::Values(
        FieldCase{"ContentPlayorder", kItem, playorder, "3"},
        FieldCase{"ContentName", kItem, contentName, "Spring \xc3\xa9" "dition"},
        FieldCase{"ContentChecksum", kItem, checksum, "0cc175b9c0f1b6a831c399e269772661"},
        FieldCase{"ContentPlayorderNotANumber", R"({"content": [{"id": 7, "links": [], "playorder": "3"}]})",
                  playorder, "0"},
        FieldCase{"ContentPlayorderMissing", R"({"content": [{"id": 7, "links": []}]})", playorder, "0"},
        FieldCase{"ContentNameNotAText", R"({"content": [{"id": 7, "links": [], "name": 12}]})", contentName, ""},
        FieldCase{"ContentChecksumNotAText",
                  R"({"content": [{"id": 7, "links": [], "checksum": ["0cc175b9c0f1b6a831c399e269772661"]}]})",
                  checksum, ""},
        FieldCase{"PropertyName", kProperty, propertyName, "Colour"},
        FieldCase{"PropertyIcon", kProperty, propertyIcon, "https://cdn.test/colour.png"},
        FieldCase{"PropertyIconNotAText", R"({"options": [{"name": "Colour", "icon": {"url": "x"}}]})",
                  propertyIcon, ""},
        FieldCase{"FeatureName", kFeature, featureName, "Camera"},
        FieldCase{"FeatureDescription", kFeature, featureDescription, "Three lenses"},
        FieldCase{"FeatureIcon", kFeature, featureIcon, "https://cdn.test/camera.png"},
        FieldCase{"FeatureContentName", kFeature, featureContentName, "Lens film"},
        FieldCase{"FeatureFieldsNotTexts", R"({"features": [{"name": 1, "description": true, "icon": null}]})",
                  [](const kivara::ProductInfo &i) {
                      return firstFeature(i).name + "|" + firstFeature(i).description + "|" + firstFeature(i).icon;
                  },
                  "||"}),
    [](const ::testing::TestParamInfo<FieldCase> &info) { return std::string(info.param.name); });

} // namespace
