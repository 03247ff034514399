// The status model's strict status reader and the interface code's status and settings models:
// the documents the agent writes, and the malformed ones each refuses.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "status_us/StatusDocumentReader.h"
#include "status_us/StatusModels.h"

namespace veyra::status {
namespace {

TEST(StatusDocumentReaderTest, DecodesTheAgentsDocument) {
    StatusInfo info;
    // The result is an error code, so false means success.
    ASSERT_FALSE(
        DecodeStatusInfo(R"({"cs":3,"ct":"2024-05-01T10:20:30Z","ama":"","ztna":"","m":[{"t":3,"m":"line"}]})", info));
    EXPECT_EQ(info.connectionStatus, 3);
    // Midnight of that day is 1714521600 in UTC; 10:20:30 adds 37230 seconds.
    EXPECT_EQ(info.connectTime, 1714558830);
    EXPECT_EQ(info.acceleratedMode, "");
    ASSERT_EQ(info.messages.size(), 1u);
    EXPECT_EQ(info.messages[0].kind, 3);
    EXPECT_EQ(info.messages[0].text, "line");

    // The same record is used again: fields missing from the new document go back to their
    // defaults, so the time and message of the first one must be gone.
    ASSERT_FALSE(DecodeStatusInfo(R"({"cs":5})", info));
    EXPECT_EQ(info.connectionStatus, 5);
    EXPECT_EQ(info.connectTime, 0);
    EXPECT_TRUE(info.messages.empty());
    ASSERT_FALSE(DecodeStatusInfo("{}", info));
    EXPECT_EQ(info.connectionStatus, 0);
    // The unknown key x is skipped, the last of two cs values wins, and a message without a kind
    // gets 0.
    ASSERT_FALSE(DecodeStatusInfo(R"({"x":[1],"cs":4,"cs":5,"ama":"true","ztna":"false","m":[{"q":1}]})", info));
    EXPECT_EQ(info.connectionStatus, 5);
    EXPECT_EQ(info.acceleratedMode, "true");
    EXPECT_EQ(info.ztna, "false");
    ASSERT_EQ(info.messages.size(), 1u);
    EXPECT_EQ(info.messages[0].kind, 0);
    // The epoch itself gives 0, the same as a document without a time.
    ASSERT_FALSE(DecodeStatusInfo(R"({"ct":"1970-01-01T00:00:00Z"})", info));
    EXPECT_EQ(info.connectTime, 0);
    // The lowest 32-bit value is still accepted; one less is among the refused documents below.
    ASSERT_FALSE(DecodeStatusInfo(R"({"cs":-2147483648})", info));
    EXPECT_EQ(info.connectionStatus, -2147483648);
}

// The list covers wrong types for the known keys, numbers just outside 32 bits, a fraction even
// when it is whole (5.0), times with a missing zone or extra blanks, broken JSON, and text that is
// not valid UTF-8. The record is filled beforehand to show that a failed decode changes none of
// it, even if an early field was readable.
TEST(StatusDocumentReaderTest, MalformedDocumentsFailWithError22AndLeaveTheRecord) {
    const char* documents[] = {
        R"({"cs":"5"})",
        R"({"cs":5.0})",
        R"({"cs":2147483648})",
        R"({"cs":-2147483649})",
        R"({"cs":18446744073709551615})",
        R"({"cs":true})",
        R"({"cs":null})",
        R"({"ama":true})",
        R"({"ztna":1})",
        R"({"m":{}})",
        R"({"m":[1]})",
        R"({"m":[{"t":"1"}]})",
        R"({"m":[{"m":2}]})",
        R"({"ct":"2024-05-01 10:20:30Z"})",
        R"({"ct":"2024-05-01T10:20:30"})",
        R"({"ct":"2024-05-01T10:20:30Z "})",
        R"({"ct":" 2024-05-01T10:20:30Z"})",
        R"({"ct":""})",
        R"({"ct":5})",
        "[1]",
        "not json",
        "",
        R"({"cs":3,})",
        "{\"ama\":\"\xff\"}",
    };
    for (const char* document : documents) {
        SCOPED_TRACE(document);
        StatusInfo info;
        info.connectionStatus = 77;
        info.ztna = "kept";
        const auto error = DecodeStatusInfo(document, info);
        EXPECT_EQ(error, boost::system::errc::invalid_argument);
        // The comparison above goes by meaning, so an equivalent code from the system category
        // would match too; this pins the category itself.
        EXPECT_EQ(&error.category(), &boost::system::generic_category());
        EXPECT_EQ(info.connectionStatus, 77);
        EXPECT_EQ(info.ztna, "kept");
    }
    // A trailing newline is refused, although the same text without it parses.
    EXPECT_THROW(ParseStatusTime("2024-05-01T10:20:30Z\n"), std::exception);
    EXPECT_EQ(ParseStatusTime("2024-05-01T10:20:30Z"), 1714558830);
}

// The date library leaves its seconds number unset when the seconds field holds no digit, and
// converts it all the same (undefined behaviour the sanitizer builds stop at): such a time is
// refused before it is parsed, while short fields and a bare decimal point read as before.
TEST(StatusDocumentReaderTest, TimeWithoutReadableSecondsIsRefused) {
    for (const char* text : {"2024-05-01T10:20:'30Z", "2024-05-01T10:20:", "2024-05-01T10:20:Z", "2024-05-01T1:2:xZ",
                             "2024-05-01T100:20:'30Z"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(ParseStatusTime(text), std::invalid_argument);
    }
    StatusInfo info;
    // A value that no default would give, so finding 9 afterwards shows that the record was left
    // alone.
    info.connectTime = 9;
    EXPECT_EQ(DecodeStatusInfo(R"({"cz":3,"ct":"2024-05-01T10:20:'30Z","m":[{"t":3,"m":"x`"}]})", info),
              boost::system::errc::invalid_argument);
    EXPECT_EQ(info.connectTime, 9);
    // One-digit fields are read as numbers: 01:02:03 is 3723 seconds after midnight.
    EXPECT_EQ(ParseStatusTime("2024-05-01T1:2:3Z"), 1714525323);
    // A bare decimal point counts as zero seconds, which gives 10:20:00.
    EXPECT_EQ(ParseStatusTime("2024-05-01T10:20:.Z"), 1714558800);
}

// The dx text comes back unchanged and is not parsed as a time; other documents below use 0 or an
// empty text there.
constexpr const char* kSettings =
    R"({"p":[true,false,true],"f":true,"dx":"May 2, 10:00","dr":["a","b"],"s":false,"aslu":"https://idp/x"})";
// Both messages have kind 2, so a decoder that merged messages by kind would lose the second.
constexpr const char* kStatus =
    R"({"cs":3,"ct":"2024-05-01T10:20:30Z","ama":"true","m":[{"t":2,"m":"two"},{"t":2,"m":"again"}],"ztna":""})";

TEST(StatusModelsTest, DecodesTheAgentsDocuments) {
    const auto settings = DecodeSettingsUsedByUI(kSettings);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->permissions, (std::vector<bool>{true, false, true}));
    EXPECT_TRUE(settings->failOpen);
    EXPECT_EQ(settings->disabledExpirationTime, "May 2, 10:00");
    EXPECT_EQ(settings->disableReasons, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(settings->samlUseSystemBrowser);
    EXPECT_EQ(settings->autoSamlLoginUrl, "https://idp/x");

    const auto status = DecodeVeyraStatus(kStatus);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->connectionStatus, 3);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(status->connectTime), 1714558830);
    EXPECT_EQ(status->acceleratedModeActive, "true");
    // The list is optional, so its presence has to be asserted before it is used.
    ASSERT_TRUE(status->messagesArray);
    ASSERT_EQ(status->messagesArray->size(), 2u);
    EXPECT_EQ((*status->messagesArray)[1].message, "again");
    EXPECT_EQ(status->ZTNAActive, "");
}

// Absent and null both mean no list, while an empty array gives a list with no entries. The same
// difference is checked for dr in the settings and, for absent and empty, for m in the status.
TEST(StatusModelsTest, OptionalListsAndEdgeValues) {
    const std::string base = R"("p":[true,true,true],"f":false,"dx":"","s":true,"aslu":"")";
    for (const auto& [extra, hasList] :
         std::vector<std::pair<std::string, bool>>{{"", false}, {R"(,"dr":null)", false}, {R"(,"dr":[])", true}}) {
        const auto settings = DecodeSettingsUsedByUI("{" + base + extra + "}");
        ASSERT_TRUE(settings) << extra;
        EXPECT_EQ(settings->disableReasons.has_value(), hasList) << extra;
        EXPECT_TRUE(!settings->disableReasons || settings->disableReasons->empty());
        EXPECT_EQ(settings->disabledExpirationTime, "");
    }
    const std::string status = R"("cs":16,"ct":"2024-05-01T10:20:30+02:00","ama":"","ztna":"true")";
    auto decoded = DecodeVeyraStatus("{" + status + "}");
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->messagesArray);
    // At +02:00 the same clock time falls two hours earlier in UTC, hence 7200 seconds less.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(decoded->connectTime), 1714558830 - 7200);
    decoded = DecodeVeyraStatus("{" + status + R"(,"m":[],"extra":{"x":1})" + "}");
    ASSERT_TRUE(decoded);
    ASSERT_TRUE(decoded->messagesArray);
    EXPECT_TRUE(decoded->messagesArray->empty());
    // More lenient than DecodeStatusInfo, which refuses 5.0: a whole number written as 3.0 is
    // accepted here, as are fractions of a second and an unknown key inside a message.
    EXPECT_TRUE(DecodeVeyraStatus(
        R"({"cs":3.0,"ct":"2024-05-01T10:20:30.250Z","ama":"","ztna":"","m":[{"t":1,"m":"x","y":2}]})"));
}

// The decoder fills the list up to three entries with false, so [true] becomes true, false, false
// and an empty array becomes three times false.
TEST(StatusModelsTest, AShortPermissionListGrantsNothingItDoesNotName) {
    const auto settings = DecodeSettingsUsedByUI(R"({"p":[true],"f":false,"dx":"0","s":false,"aslu":""})");
    ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->Allows(eAllowUserDisable));
    EXPECT_FALSE(settings->Allows(eAllowUsersToReconnect));
    EXPECT_FALSE(settings->Allows(eAllowUserDisableZTNA));
    EXPECT_EQ(settings->permissions.size(), 3u);
    const auto none = DecodeSettingsUsedByUI(R"({"p":[],"f":false,"dx":"0","s":false,"aslu":""})");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->permissions, (std::vector<bool>{false, false, false}));
    SettingsUsedByUI held;
    // Emptied by hand, without the decoder's filling: Allows must answer false for a position that
    // does not exist rather than read past the end.
    held.permissions.clear();
    EXPECT_FALSE(held.Allows(eAllowUsersToReconnect));
    // Positions beyond the third are ignored.
    const auto more = DecodeSettingsUsedByUI(R"({"p":[false,true,true,true],"f":false,"dx":"0","s":false,"aslu":""})");
    ASSERT_TRUE(more);
    EXPECT_TRUE(more->Allows(eAllowUserDisableZTNA));
}

// These decoders return no value instead of a partly filled one. For the settings, only dr may be
// missing, and a list with one wrong entry fails as a whole.
TEST(StatusModelsTest, MalformedDocumentsGiveNoValueAtAll) {
    const char* settings[] = {
        R"({"f":false,"dx":"0","s":false,"aslu":""})",
        R"({"p":[true,true,true],"f":false,"dx":"0","s":false})",
        R"({"p":[true,true,true],"f":null,"dx":"0","s":false,"aslu":""})",
        R"({"p":[1,1,1],"f":false,"dx":"0","s":false,"aslu":""})",
        R"({"p":[true,true,true],"f":1,"dx":"0","s":false,"aslu":""})",
        R"({"p":[true,true,true],"f":false,"dx":0,"s":false,"aslu":""})",
        R"({"p":[true,true,true],"f":false,"dx":"0","dr":"a","s":false,"aslu":""})",
        R"({"p":[true,true,true],"f":false,"dx":"0","dr":["a",1],"s":false,"aslu":""})",
        R"({"p":[true,true,true],"f":false,"dx":"0","s":"true","aslu":""})",
        "[]",
        "x",
    };
    for (const char* document : settings) EXPECT_FALSE(DecodeSettingsUsedByUI(document)) << document;
    // Apart from m, every key is needed, and a message must have both its kind and its text,
    // whereas DecodeStatusInfo fills such gaps with defaults. 3.5 fails because it is not whole,
    // 9223372036854775808 is one above the 64-bit maximum, and February 30 has the right form but
    // does not exist.
    const char* statuses[] = {
        R"({"ct":"2024-05-01T10:20:30Z","ama":"","ztna":""})",
        R"({"cs":3,"ct":"2024-05-01T10:20:30Z","ama":""})",
        R"({"cs":3.5,"ct":"2024-05-01T10:20:30Z","ama":"","ztna":""})",
        R"({"cs":"3","ct":"2024-05-01T10:20:30Z","ama":"","ztna":""})",
        R"({"cs":9223372036854775808,"ct":"2024-05-01T10:20:30Z","ama":"","ztna":""})",
        R"({"cs":3,"ct":"","ama":"","ztna":""})",
        R"({"cs":3,"ct":"2024-05-01 10:20:30Z","ama":"","ztna":""})",
        R"({"cs":3,"ct":"2024-02-30T10:20:30Z","ama":"","ztna":""})",
        R"({"cs":3,"ct":"2024-05-01T10:20:30","ama":"","ztna":""})",
        R"({"cs":3,"ct":"2024-05-01T10:20:30Z","ama":"","ztna":"","m":[{"t":1}]})",
        R"({"cs":3,"ct":"2024-05-01T10:20:30Z","ama":"","ztna":"","m":[1]})",
        R"({"cs":3,"ct":"2024-05-01T10:20:30Z","ama":null,"ztna":""})",
    };
    for (const char* document : statuses) EXPECT_FALSE(DecodeVeyraStatus(document)) << document;
}

// The system clock holds nanoseconds since 1970 in 64 bits: a connect time outside its years
// (1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z) fails the document instead
// of overflowing the conversion.
TEST(StatusModelsTest, AConnectTimeTheClockCannotHoldFailsTheDocument) {
    const auto decode = [](const std::string& time) {
        return DecodeVeyraStatus(R"({"cs":3,"ct":")" + time + R"(","ama":"","ztna":""})");
    };
    // The limit applies after the zone offset: 01:47:17+02:00 on April 12 is 23:47:17Z on April
    // 11, a fraction of a second too late, and 23:12:43-01:00 on September 20 is 00:12:43Z on the
    // 21st, a fraction too early.
    for (const char* time :
         {"4048-05-01T10:20:30+02:00", "9999-12-31T23:59:59Z", "2262-04-11T23:47:17Z", "2262-04-11T23:47:16.9Z",
          "2262-04-12T01:47:17+02:00", "1677-09-21T00:12:43Z", "0000-01-01T00:00:00Z", "1677-09-20T23:12:43-01:00"}) {
        EXPECT_FALSE(decode(time)) << time;
    }
    // Just inside the upper end: 9223372036.854 seconds fit, with 775807 nanoseconds to spare.
    const auto last = decode("2262-04-11T23:47:16.854Z");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->connectTime.time_since_epoch(), std::chrono::nanoseconds(9223372036854000000));
    // The first whole second that fits. One second earlier would be -9223372037, below the lower
    // end at about -9223372036.85.
    const auto first = decode("1677-09-21T00:12:44Z");
    ASSERT_TRUE(first);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(first->connectTime), -9223372036);
}

}  // namespace
}  // namespace veyra::status
