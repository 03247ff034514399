/*
 * Checks how agent state becomes what the status window shows: text, colour and icon for a status
 * number, the connected time, the reconnect button, version lines, the update box and the message
 * rows. Most of these are plain functions from input to expected value, tested with tables or
 * single calls. UpdateBox is the stateful one, and its test walks it through offer, download and
 * outcome, so the order of those calls matters. The row tests build a VeyraStatus with
 * WithMessages, pass it to BuildStatusRows and flatten the result with Texts for comparison.
 */
#include <gtest/gtest.h>

#include "status_us/StatusHolder.h"
#include "status_windows/StatusPresentation.h"
#include "status_windows/StatusRows.h"

namespace veyra::status {
namespace {

// One row of the table below: a status number and the look expected for it with fail-open left at
// its default.
struct LookCase {
    int64_t status;
    const char* text;
    BoxColour colour;
    ConnStatusIcon icon;
};

// The icon has to be looked up separately from the colour: orange goes with the passive icon for
// 1, the open one for 2 and the disconnected one for 16. A number outside the known range, here
// -1, gets the same look as 17.
TEST(StatusLook, EveryStatusHasItsTextColourAndIcon) {
    const LookCase cases[] = {
        {0, "Unable to connect to Veyr; internet access is not permitted", kRed, eIconDisconnected},
        {1, "Starting Up...", kOrange, eIconPassive},
        {2, "Connecting to Orvalle Veyr Cloud...", kOrange, eIconOpen},
        {3, "CONNECTED", kGreen, eIconConnected},
        {4, "Local network already protected by Veyr", kGrey, eIconPassive},
        {5, "No network connection", kGrey, eIconPassive},
        {6, "Disabled by administrator until 5 pm", kGrey, eIconPassive},
        {7, "Invalid configuration, Internet access allowed by administrator", kGrey, eIconPassive},
        {8, "Unable to connect to Veyr; internet access is permitted", kOrange, eIconOpen},
        {9, "Unable to connect to Veyr; internet access is not permitted", kRed, eIconDisconnected},
        {10, "Disabled by user", kGrey, eIconPassive},
        {11, "Unable to connect to Veyr; internet access is not permitted", kRed, eIconDisconnected},
        {12, "Veyr Agent is not fully loaded", kRed, eIconDisconnected},
        {13, "Invalid configuration, Internet access blocked", kRed, eIconDisconnected},
        {14, "Veyr connection denied by administrator, Internet access blocked", kRed, eIconDisconnected},
        {15, "Invalid or expired customer, Internet access blocked", kRed, eIconDisconnected},
        {16, "Waiting for User Authentication", kOrange, eIconDisconnected},
        {17, "Error retrieving status", kRed, eIconDisconnected},
        {-1, "Error retrieving status", kRed, eIconDisconnected},
    };
    SettingsUsedByUI settings;
    // This text ends up in the row for status 6, as "until 5 pm", while the "CONNECTED" passed
    // below is returned as the text of status 3.
    settings.disabledExpirationTime = "5 pm";
    for (const auto& c : cases) {
        // Adds the status number to a failure message, as the expectations in the loop are the
        // same lines for every row.
        SCOPED_TRACE(c.status);
        const auto look = StatusLookFor(c.status, settings, "CONNECTED");
        EXPECT_EQ(look.text, c.text);
        EXPECT_EQ(look.colour, c.colour);
        EXPECT_EQ(IconKindFor(c.status), c.icon);
    }
}

// With failOpen set, status 11 takes the text and colour that status 8 has in the table above. An
// empty expiry time is inserted as it is, so the text then ends after "until ".
TEST(StatusLook, TunnelFailureFollowsFailOpenAndAdminExpiryIsVerbatim) {
    SettingsUsedByUI settings;
    settings.failOpen = true;
    EXPECT_EQ(StatusLookFor(11, settings, "").text, "Unable to connect to Veyr; internet access is permitted");
    EXPECT_EQ(StatusLookFor(11, settings, "").colour, kOrange);
    settings.disabledExpirationTime = "";
    EXPECT_EQ(StatusLookFor(6, settings, "").text, "Disabled by administrator until ");
}

// 3725 seconds are 1 hour (3600), 2 minutes (120) and 5 seconds. Hours do not wrap at 24 and may
// grow past two digits, and a negative time counts as zero.
TEST(ConnectedText, ElapsedIsHoursMinutesSecondsPadded) {
    EXPECT_EQ(ElapsedText(3725), "01:02:05");
    EXPECT_EQ(ElapsedText(0), "00:00:00");
    EXPECT_EQ(ElapsedText(59), "00:00:59");
    EXPECT_EQ(ElapsedText(86399), "23:59:59");
    EXPECT_EQ(ElapsedText(100 * 3600 + 1), "100:00:01");
    EXPECT_EQ(ElapsedText(-5), "00:00:00");
    const auto now = std::chrono::system_clock::now();
    EXPECT_EQ(ConnectedStatusText(now - std::chrono::seconds(3725), now), "Connected to Veyr for 01:02:05");
    // A default time point means that no connect time is known, and the text is empty instead of
    // counting from the clock's epoch.
    EXPECT_EQ(ConnectedStatusText(std::chrono::system_clock::time_point{}, now), "");
    // The earliest connect time a status document can carry is too far back for the clock's
    // nanoseconds to hold the time since.
    const std::chrono::system_clock::time_point earliest(std::chrono::seconds(-9223372036));
    // The span is 9223372036 + 1714558830 = 10937930866 seconds, more than 64-bit nanoseconds can
    // hold. That is 3038314 full hours with 466 seconds left, or 7 minutes and 46 seconds.
    EXPECT_EQ(ConnectedStatusText(earliest, std::chrono::system_clock::time_point(std::chrono::seconds(1714558830))),
              "Connected to Veyr for 3038314:07:46");
}

// A false first argument disables the button without a hint, whatever the other two are. After
// that, a true second argument gives "Enable" even when the third is false; with the second false,
// the third decides between a working button and the hint to contact the administrator.
TEST(ReconnectButton, TableInOrder) {
    const std::string admin = "In order to reconnect, please contact your system administrator";
    EXPECT_EQ(ReconnectButtonFor(false, true, true), (ReconnectButtonLook{"Reconnect", false, ""}));
    EXPECT_EQ(ReconnectButtonFor(false, false, false), (ReconnectButtonLook{"Reconnect", false, ""}));
    EXPECT_EQ(ReconnectButtonFor(true, true, false), (ReconnectButtonLook{"Enable", true, ""}));
    EXPECT_EQ(ReconnectButtonFor(true, false, true),
              (ReconnectButtonLook{"Reconnect", true, "Reset connection to the Veyr Cloud"}));
    EXPECT_EQ(ReconnectButtonFor(true, false, false), (ReconnectButtonLook{"Reconnect", false, admin}));
}

TEST(VersionTexts, FourPartsAreFormatted) {
    EXPECT_EQ(VersionLine("9.1.2.345"), "Version: 9.1.2 Build 345");
    // With fewer than four parts the version line falls back to N/A, whereas the update text below
    // shows the version as it was given.
    EXPECT_EQ(VersionLine("9.1.2"), "Version: N/A");
    EXPECT_EQ(UpdateInfoText("9.2.0.100"), "Please update to 9.2.0 Build 100");
    EXPECT_EQ(UpdateInfoText("9.2"), "Please update to 9.2");
    EXPECT_EQ(InstallationIDLine(""), "Installation ID:  N/A");
    EXPECT_EQ(InstallationIDLine("abc"), "Installation ID:  abc");
    EXPECT_EQ(MessageIconName(1), "alert_octagon");
    EXPECT_EQ(MessageIconName(2), "alert_outline");
    // Types 0 and 3 lie on either side of the two that have an icon and give an empty name.
    EXPECT_EQ(MessageIconName(0), "");
    EXPECT_EQ(MessageIconName(3), "");
}

TEST(UpdateBoxStates, OfferDownloadValidateOrFail) {
    // StartDownload returns true just once here, from the offered state; it is refused while the
    // box is hidden and while a download is running.
    UpdateBox box;
    EXPECT_FALSE(box.Look().boxVisible);
    EXPECT_FALSE(box.StartDownload());  // an emulated click on a hidden box does nothing
    box.Refresh(true, "9.2.0.100");
    auto look = box.Look();
    EXPECT_EQ(box.State(), UpdateBoxState::eOffered);
    EXPECT_TRUE(look.boxVisible && look.infoVisible && look.buttonEnabled);
    EXPECT_EQ(look.infoText, "Please update to 9.2.0 Build 100");
    ASSERT_TRUE(box.StartDownload());
    look = box.Look();
    EXPECT_TRUE(look.downloadingVisible && look.spinning);
    EXPECT_FALSE(look.infoVisible || look.buttonEnabled);
    EXPECT_FALSE(box.StartDownload());
    box.Refresh(true, "9.2.0.100");  // version news while downloading keeps the download
    EXPECT_EQ(box.State(), UpdateBoxState::eDownloading);
    // The copy takes the success path while the original goes on to fail, so both outcomes start
    // from the same running download.
    UpdateBox validating = box;
    validating.DownloadSucceeded();
    EXPECT_EQ(validating.Look().progressText, "Download succeeded, validating...");
    EXPECT_TRUE(validating.Look().spinning);
    box.Failed("The download failed");
    look = box.Look();
    EXPECT_EQ(box.State(), UpdateBoxState::eFailed);
    EXPECT_TRUE(look.infoVisible);
    EXPECT_EQ(look.infoText, "The download failed");
    // After a failure the message takes the place of the offer, and the button stays disabled.
    EXPECT_FALSE(look.buttonEnabled || look.downloadingVisible || look.spinning);
    // A refresh without an update hides the box even after a failure.
    box.Refresh(false, "");
    EXPECT_FALSE(box.Look().boxVisible);
}

// Gives a status whose message list is present, even if empty; a missing list is a case of its own
// in the rows test.
VeyraStatus WithMessages(std::vector<StatusMessage> messages) {
    VeyraStatus status;
    status.messagesArray = std::move(messages);
    return status;
}

// Flattens rows to "type:message", such as "1:a", so that one comparison covers order, type and
// text.
std::vector<std::string> Texts(const std::vector<StatusMessage>& rows) {
    std::vector<std::string> texts;
    for (const auto& row : rows) texts.push_back(std::to_string(row.type) + ":" + row.message);
    return texts;
}

// The extension row has type 1 and goes after the document's own alerts but before the other
// types, while messages of one type keep their order. In the second call "c" comes first in the
// document and still ends up last.
TEST(StatusRows, AlertsFirstThenExtensionRowWhateverTheDocumentOrder) {
    const ExtensionState failed{true, 3, "D"};
    const std::vector<std::string> expected{"1:a", "1:b", "1:System extension loading failed with error: D", "2:c"};
    auto rows = BuildStatusRows(WithMessages({{1, "a"}, {1, "b"}, {2, "c"}}), failed);
    // The result is dereferenced next, so the test has to stop here if there are no rows.
    ASSERT_TRUE(rows);
    EXPECT_EQ(Texts(*rows), expected);
    rows = BuildStatusRows(WithMessages({{2, "c"}, {1, "a"}, {1, "b"}}), failed);
    ASSERT_TRUE(rows);
    EXPECT_EQ(Texts(*rows), expected);
    rows = BuildStatusRows(WithMessages({{0, "x"}, {2, "y"}}), ExtensionState{true, 1, ""});
    EXPECT_EQ(Texts(*rows),
              (std::vector<std::string>{"1:System extension needs authorization in System Preferences", "0:x", "2:y"}));
    rows = BuildStatusRows(WithMessages({{0, "x"}, {2, "y"}}), ExtensionState{false, 2, ""});
    EXPECT_EQ(Texts(*rows), (std::vector<std::string>{"0:x", "2:y"}));
    // An empty list still yields the extension row, but the missing list below yields no result at
    // all, even with a failed extension.
    rows = BuildStatusRows(WithMessages({}), ExtensionState{true, 1, ""});
    EXPECT_EQ(rows->size(), 1u);
    VeyraStatus noList;
    noList.messagesArray.reset();
    EXPECT_FALSE(BuildStatusRows(noList, failed));
}

TEST(StatusRows, RebuildingAddsTheExtensionRowOnce) {
    const auto status = WithMessages({{1, "a"}});
    const ExtensionState pending{true, 1, ""};
    // The result is dropped on purpose: a row left behind in shared state by this call would make
    // the second one return three rows instead of two.
    BuildStatusRows(status, pending);
    EXPECT_EQ(BuildStatusRows(status, pending)->size(), 2u);
}

}  // namespace
}  // namespace veyra::status
