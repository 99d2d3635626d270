#pragma once

// JSON written in a test as text: a document that does not parse is a test
// failure, not an empty document that a reader would refuse for the wrong
// reason.

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <gtest/gtest.h>

inline QJsonDocument parseJson(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << "\n"
                                                      << json.toStdString();
    return document;
}
