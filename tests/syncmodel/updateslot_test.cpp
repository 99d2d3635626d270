/*
 * Tests UpdateSlot, a value holding a time, a type, a group number and an id. It covers the
 * storage text 'datetime_type_group_marker', the readable log form, parsing back from storage
 * text, what makes a slot invalid, and the marker and kind derived from the group. Group -1 reads
 * as manual (m), 0 as urgent (u), a larger group as scheduled (s), and an invalid slot as i with
 * group -2.
 */
#include "tests/support/logcapture.h"
#include "syncmodel/updateslot.h"

#include <gtest/gtest.h>

namespace {

// Whole seconds, so this time survives the storage form unchanged.
const QDateTime kMorning(QDate(2019, 9, 24), QTime(10, 15, 0));

// Prefix of the warning fromString logs; cases count it to tell warning rejections from silent
// ones.
const char kFromStringWarning[] = "UpdateSlot::fromString() - Invalid string passed - ";

bool isInvalidSlot(const UpdateSlot &slot)
{
    // Checks every field of an invalid slot: null time, Invalid type and group -2, whatever the
    // slot was built from.
    return !slot.isValid() && slot.datetime().isNull() && slot.type() == UpdateSlot::Invalid && slot.group() == -2;
}

TEST(UpdateSlotTextForm, WritesTheStorageAndLogForms)
{
    const UpdateSlot manual(kMorning, UpdateSlot::Full, -1, 12);
    EXPECT_EQ(manual.toString(), QStringLiteral("2019-09-24T10:15:00_full_-1_m"));
    EXPECT_EQ(manual.toReadableString(), QStringLiteral("2019-09-24T10:15:00 full -1 manual"));

    // The 789 ms are dropped, because the storage form keeps whole seconds.
    const UpdateSlot scheduled(QDateTime(QDate(2019, 9, 24), QTime(21, 40, 0, 789)), UpdateSlot::Meta, 3, -1);
    EXPECT_EQ(scheduled.toString(), QStringLiteral("2019-09-24T21:40:00_meta_3_s"));

    const UpdateSlot urgent(kMorning, UpdateSlot::Meta, 0, -1);
    EXPECT_EQ(urgent.toString(), QStringLiteral("2019-09-24T10:15:00_meta_0_u"));
    EXPECT_EQ(urgent.toReadableString(), QStringLiteral("2019-09-24T10:15:00 meta 0 urgent"));

    // A default slot prints with an empty time, type invalid, group -2 and marker i.
    EXPECT_EQ(UpdateSlot().toString(), QStringLiteral("_invalid_-2_i"));
    EXPECT_EQ(UpdateSlot().toReadableString(), QStringLiteral(" invalid -2 invalid"));
}

TEST(UpdateSlotTextForm, RoundTripKeepsTimeTypeAndGroupButNotTheId)
{
    // Covers a millisecond fraction, a time 400 days on and the largest int group.
    const UpdateSlot slots[] = {
        UpdateSlot(kMorning, UpdateSlot::Full, -1, 4),
        UpdateSlot(kMorning.addMSecs(999), UpdateSlot::Meta, 0, 5),
        UpdateSlot(kMorning.addDays(400), UpdateSlot::Full, 2147483647, 6),
    };
    for (const UpdateSlot &slot : slots) {
        SCOPED_TRACE(slot.toString().toStdString());
        const UpdateSlot back = UpdateSlot::fromString(slot.toString());
        ASSERT_TRUE(back.isValid());
        // Parsing brings back the time only to the second: 999 ms are lost, so the expected time
        // is the original less its milliseconds.
        EXPECT_EQ(back.datetime(), slot.datetime().addMSecs(-slot.datetime().time().msec()));
        EXPECT_EQ(back.type(), slot.type());
        EXPECT_EQ(back.group(), slot.group());
        // The id is not part of the text, so a parsed slot has id -1.
        EXPECT_EQ(back.id(), -1);
    }
}

struct ParseCase
{
    const char *name;
    const char *text;
    bool valid;
    UpdateSlot::Type type;
    int group;
    // Whether fromString logs its warning for this text.
    bool warns;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name; }


class UpdateSlotParse : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(UpdateSlotParse, ReadsTheStorageForm)
{
    const ParseCase &c = GetParam();
    LogCapture messages;
    const UpdateSlot slot = UpdateSlot::fromString(QString::fromUtf8(c.text));

    EXPECT_EQ(slot.id(), -1);
    if (c.valid) {
        ASSERT_TRUE(slot.isValid());
        EXPECT_EQ(slot.datetime(), kMorning);
        EXPECT_EQ(slot.type(), c.type);
        EXPECT_EQ(slot.group(), c.group);
    } else {
        EXPECT_TRUE(isInvalidSlot(slot)) << slot.toString().toStdString();
    }
    // Exactly one warning for cases that warn, none otherwise.
    EXPECT_EQ(messages.count(QtWarningMsg, QLatin1String(kFromStringWarning)), c.warns ? 1 : 0);
}

// Of these, only the two-part text warns; a bad type, group or date is rejected silently. The
// marker is neither compared with the group (full_3_u parses as group 3) nor required, and parts
// after it are ignored. Groups must be integers from -1 to 2147483647, and types must be
// lowercase.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateSlotParse,
    ::testing::Values(
        ParseCase{"Manual", "2019-09-24T10:15:00_full_-1_m", true, UpdateSlot::Full, -1, false},
        ParseCase{"Urgent", "2019-09-24T10:15:00_meta_0_u", true, UpdateSlot::Meta, 0, false},
        ParseCase{"MarkerIsNotCompared", "2019-09-24T10:15:00_full_3_u", true, UpdateSlot::Full, 3, false},
        ParseCase{"NoMarker", "2019-09-24T10:15:00_meta_7", true, UpdateSlot::Meta, 7, false},
        ParseCase{"FurtherPartsIgnored", "2019-09-24T10:15:00_meta_7_s_x_y", true, UpdateSlot::Meta, 7, false},
        ParseCase{"SurroundingWhiteSpace", " \t2019-09-24T10:15:00_full_2_s\n ", true, UpdateSlot::Full, 2, false},
        // No slot stored: no text to warn about.
        ParseCase{"EmptyTextIsNoSlot", "", false, UpdateSlot::Invalid, -2, false},
        ParseCase{"BlankTextIsNoSlot", "   ", false, UpdateSlot::Invalid, -2, false},
        ParseCase{"TwoPartsWarn", "2019-09-24T10:15:00_full", false, UpdateSlot::Invalid, -2, true},
        ParseCase{"InvalidSlotText", "_invalid_-2_i", false, UpdateSlot::Invalid, -2, false},
        ParseCase{"CapitalType", "2019-09-24T10:15:00_FULL_3_s", false, UpdateSlot::Invalid, -2, false},
        ParseCase{"MixedCaseType", "2019-09-24T10:15:00_Meta_3_s", false, UpdateSlot::Invalid, -2, false},
        ParseCase{"UnknownType", "2019-09-24T10:15:00_UNKNOWN_3_s", false, UpdateSlot::Invalid, -2, false},
        ParseCase{"GroupNotANumber", "2019-09-24T10:15:00_full_three_s", false, UpdateSlot::Invalid, -2, false},
        ParseCase{"GroupTooLarge", "2019-09-24T10:15:00_full_2147483648_s", false, UpdateSlot::Invalid, -2, false},
        ParseCase{"GroupBelowManual", "2019-09-24T10:15:00_full_-2_s", false, UpdateSlot::Invalid, -2, false},
        ParseCase{"EmptyGroup", "2019-09-24T10:15:00_full__s", false, UpdateSlot::Invalid, -2, false},
        ParseCase{"BadDate", "2019-13-40T10:15:00_full_1_s", false, UpdateSlot::Invalid, -2, false},
        ParseCase{"MissingDate", "_full_1_s", false, UpdateSlot::Invalid, -2, false}),
    [](const ::testing::TestParamInfo<ParseCase> &info) { return std::string(info.param.name); });

TEST(UpdateSlotValue, BadCombinationIsInvalid)
{
    // A group below -1 makes the slot invalid, but the id passed in is kept.
    const UpdateSlot belowManual(kMorning, UpdateSlot::Full, -2, 9);
    EXPECT_TRUE(isInvalidSlot(belowManual));
    EXPECT_EQ(belowManual.id(), 9);

    // Type(2) is none of the named types, so the slot is invalid.
    const UpdateSlot typeTwo(kMorning, UpdateSlot::Type(2), 1, 10);
    EXPECT_TRUE(isInvalidSlot(typeTwo));
    EXPECT_EQ(typeTwo.id(), 10);

    const UpdateSlot noTime(QDateTime(), UpdateSlot::Meta, 1, 11);
    EXPECT_TRUE(isInvalidSlot(noTime));
    EXPECT_EQ(noTime.id(), 11);

    const UpdateSlot byDefault;
    EXPECT_TRUE(isInvalidSlot(byDefault));
    EXPECT_EQ(byDefault.id(), -1);
}

TEST(UpdateSlotValue, KindsAndMarkers)
{
    const UpdateSlot scheduled(kMorning, UpdateSlot::Meta, 7, -1);
    EXPECT_EQ(scheduled.groupTypeMarker(true), QStringLiteral("s"));
    EXPECT_EQ(scheduled.groupTypeMarker(false), QStringLiteral("scheduled"));
    EXPECT_FALSE(scheduled.isUrgent());
    EXPECT_FALSE(scheduled.isManual());

    EXPECT_TRUE(UpdateSlot(kMorning, UpdateSlot::Full, -1, -1).isManual());
    EXPECT_TRUE(UpdateSlot(kMorning, UpdateSlot::Meta, 0, -1).isUrgent());

    const UpdateSlot invalid;
    EXPECT_EQ(invalid.groupTypeMarker(true), QStringLiteral("i"));
    EXPECT_FALSE(invalid.isUrgent());
    EXPECT_FALSE(invalid.isManual());

    // The setters are plain stores: a valid group on an invalid slot does not
    // make it valid, and the marker follows validity.
    UpdateSlot edited;
    edited.setGroup(0);
    // isUrgent looks at the group alone, while the marker stays i until a time and a type make the
    // slot valid.
    EXPECT_TRUE(edited.isUrgent());
    EXPECT_EQ(edited.groupTypeMarker(true), QStringLiteral("i"));
    edited.setDatetime(kMorning);
    edited.setType(UpdateSlot::Meta);
    EXPECT_TRUE(edited.isValid());
    EXPECT_EQ(edited.groupTypeMarker(true), QStringLiteral("u"));
}

TEST(UpdateSlotValue, TypeTexts)
{
    EXPECT_EQ(UpdateSlot::typeToString(UpdateSlot::Full), QStringLiteral("full"));
    EXPECT_EQ(UpdateSlot::typeToString(UpdateSlot::Meta), QStringLiteral("meta"));
    EXPECT_EQ(UpdateSlot::typeToString(UpdateSlot::Invalid), QStringLiteral("invalid"));
    // An out-of-range type prints as UNKNOWN, yet UNKNOWN does not parse back to any type.
    EXPECT_EQ(UpdateSlot::typeToString(UpdateSlot::Type(5)), QStringLiteral("UNKNOWN"));

    // Parsing trims white space but is exact in case and spelling; 'invalid' itself maps to
    // Invalid.
    EXPECT_EQ(UpdateSlot::typeFromString(QStringLiteral(" meta\n")), UpdateSlot::Meta);
    for (const char *text : {"invalid", "UNKNOWN", "FULL", "", "ful"})
        EXPECT_EQ(UpdateSlot::typeFromString(QString::fromUtf8(text)), UpdateSlot::Invalid) << text;
}

} // namespace
