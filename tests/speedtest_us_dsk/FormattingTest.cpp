// Rate formatting, the "SpeedTest Error" texts and the mapping of the service's refusals.
#include <gtest/gtest.h>

#include <sstream>

#include "speedtest_us_dsk/SpeedTestError.h"
#include "speedtest_us_dsk/SpeedTestRequest.h"
#include "speedtest_us_dsk/handlers/PrintingHandler.h"

namespace veyra::speedtest {
namespace {

using handlers::Formatter;

using D1 = Formatter<double, std::ratio<1>>;
using D1000 = Formatter<double, std::ratio<1000>>;
using D1000000 = Formatter<double, std::ratio<1000000>>;
using D1000000000 = Formatter<double, std::ratio<1000000000>>;
using D1024 = Formatter<double, std::ratio<1024>>;
using D1048576 = Formatter<double, std::ratio<1048576>>;
using D1073741824 = Formatter<double, std::ratio<1073741824>>;
using D125 = Formatter<double, std::ratio<125>>;
using D125000 = Formatter<double, std::ratio<125000>>;
using D125000000 = Formatter<double, std::ratio<125000000>>;
using D128 = Formatter<double, std::ratio<128>>;
using D131072 = Formatter<double, std::ratio<131072>>;
using D134217728 = Formatter<double, std::ratio<134217728>>;
using I1 = Formatter<int64_t, std::ratio<1>>;
using I1_8 = Formatter<int64_t, std::ratio<1, 8>>;

// The rate as the formatter of the unit writes it.
template <typename F>
std::string Written(double bytesPerSecond) {
    // Each call uses a fresh stream, so no format flags of an earlier call can reach the result.
    F formatter;
    std::ostringstream out;
    formatter.Manip().Apply(out, bytesPerSecond);
    return out.str();
}

TEST(RateFormatting, EveryUnitWritesTwelveColumnsTheUnitAndPs) {
    // 1536000 is 1500 * 1024, which makes the KiB and Kib results whole numbers and shows a mix-up
    // of 1000 and 1024 at once.
    const double rate = 1536000;
    // The ratio is the number of bytes in one unit. A Kibit is 1024 / 8 = 128 bytes, so 1536000 /
    // 128 = 12000; a Kbit is 125 bytes, which gives 12288 below.
    EXPECT_EQ(Written<D128>(rate), "    12000.00 Kibps");
    EXPECT_EQ(Written<D1024>(rate), "     1500.00 KiBps");
    EXPECT_EQ(Written<D125>(rate), "    12288.00 Kbps");
    EXPECT_EQ(Written<D1000>(rate), "     1536.00 KBps");
    // 1536000 / 131072 = 11.71875, rounded to two decimals.
    EXPECT_EQ(Written<D131072>(rate), "       11.72 Mibps");
    EXPECT_EQ(Written<D1048576>(rate), "        1.46 MiBps");
    EXPECT_EQ(Written<D125000>(rate), "       12.29 Mbps");
    EXPECT_EQ(Written<D1000000>(rate), "        1.54 MBps");
    EXPECT_EQ(Written<D134217728>(rate), "        0.01 Gibps");
    // 1536000 / 1073741824 is about 0.0014, so a rate too small for its unit is written as 0.00
    // and the unit is not changed.
    EXPECT_EQ(Written<D1073741824>(rate), "        0.00 GiBps");
    EXPECT_EQ(Written<D125000000>(rate), "        0.01 Gbps");
    EXPECT_EQ(Written<D1000000000>(rate), "        0.00 GBps");
    // One bit is 1/8 byte, so the rate is multiplied by 8. The integer formatters write no
    // decimals but fill the same twelve columns.
    EXPECT_EQ(Written<I1_8>(rate), "    12288000 bps");
    EXPECT_EQ(Written<I1>(rate), "     1536000 Bps");
}

TEST(RateFormatting, ZeroWideNumbersAndTruncation) {
    EXPECT_EQ(Written<D1000>(0), "        0.00 KBps");
    EXPECT_EQ(Written<I1>(0), "           0 Bps");
    // Twelve columns are a minimum: 1e12 / 1000 needs thirteen characters, and the number is
    // written in full instead of being cut.
    EXPECT_EQ(Written<D1000>(1e12), "1000000000.00 KBps");
    EXPECT_EQ(Written<I1>(1.9), "           1 Bps");
    // The fraction is dropped after scaling: 1.9 * 8 = 15.2 becomes 15, where cutting 1.9 to 1
    // first would give 8.
    EXPECT_EQ(Written<I1_8>(1.9), "          15 bps");
    EXPECT_EQ(Written<D1>(12.288), "       12.29 Bps");
}

TEST(RateFormatting, CallersStreamKeepsItsFormat) {
    Formatter<double, std::ratio<1000>> formatter;
    std::ostringstream out;
    // These settings differ from what the formatter needs, so any that it changed and did not put
    // back would show in the 1.5 written afterwards.
    out << std::scientific << std::setprecision(5) << std::setfill('*');
    formatter.Manip().Apply(out, 1234.5);
    out << std::setw(6) << 1.5;
    // 1234.5 / 1000 is written as fixed 1.23, padded with the caller's own '*'. The 1.5 then comes
    // out in scientific form with five decimals, so both settings are back; its eleven characters
    // exceed setw(6), so no fill appears.
    EXPECT_EQ(out.str(), "********1.23 KBps1.50000e+00");
}

TEST(RateFormatting, UnitTextsSelectTheirFormatter) {
    for (const std::string unit :
         {"Kib", "KiB", "Kb", "KB", "Mib", "MiB", "Mb", "MB", "Gib", "GiB", "Gb", "GB", "b", "B"})
        EXPECT_TRUE(handlers::MakePrintingHandlerForUnit(unit, std::cout)) << unit;
    // An unknown unit yields an empty handler and not a default one, so the caller has to test the
    // result.
    EXPECT_FALSE(handlers::MakePrintingHandlerForUnit("TB", std::cout));
}

TEST(SpeedTestErrors, CategoryNameAndTexts) {
    EXPECT_STREQ(GetSpeedTestCategory().name(), "SpeedTest Error");
    // Values outside 1 to 8 still get a text, which carries the number, negative ones included.
    const std::vector<std::pair<int, std::string>> table = {{1, "File not found"},
                                                            {2, "No token provided"},
                                                            {3, "OpenSSL error (server)"},
                                                            {4, "JSON error (server)"},
                                                            {5, "RSA error (server)"},
                                                            {6, "Token is malformed"},
                                                            {7, "Signature verification failed"},
                                                            {8, "Token has expired"},
                                                            {9, "Unknown Speedtest Error (9)"},
                                                            {-3, "Unknown Speedtest Error (-3)"}};
    for (const auto& [value, text] : table) EXPECT_EQ(GetSpeedTestCategory().message(value), text) << value;
    // Value 0 means no error in this category too, so such a code converts to false.
    EXPECT_FALSE(boost::system::error_code(0, GetSpeedTestCategory()));
    EXPECT_EQ(MakeSpeedTestError(eNoToken), boost::system::error_code(2, GetSpeedTestCategory()));
}

TEST(SpeedTestErrors, RefusalsOfTheServiceMapToTheirCodes) {
    const auto status = [](int s) { return util::MakeHttpResponseError(s); };
    struct Case {
        int status;
        std::string body;
        boost::system::error_code expected;
    };
    // A 404 maps whatever the body says, a 403 is decided by its body, and other statuses stay as
    // they are. Matching ignores case and finds parts of words, as in "monkey". "invalid
    // signature" is malformed while "signature mismatch" is a failed signature, so the words for a
    // malformed token take precedence over "signature". A 403 body without a known text keeps the
    // plain HTTP error.
    const std::vector<Case> cases = {
        {404, "", MakeSpeedTestError(eFileNotFound)},
        {404, "whatever", MakeSpeedTestError(eFileNotFound)},
        {403, "NO TOKEN given", MakeSpeedTestError(eNoToken)},
        {403, "no to", status(403)},
        {403, "OpenSSL failure", MakeSpeedTestError(eServerOpenSsl)},
        {403, "bad JSON", MakeSpeedTestError(eServerJson)},
        {403, "RSA", MakeSpeedTestError(eServerRsa)},
        {403, "invalid signature", MakeSpeedTestError(eTokenMalformed)},
        {403, "monkey", MakeSpeedTestError(eTokenMalformed)},
        {403, "unknown algorithm", MakeSpeedTestError(eTokenMalformed)},
        {403, "Cannot handle token prior to 2030", MakeSpeedTestError(eTokenMalformed)},
        {403, "signature mismatch", MakeSpeedTestError(eSignatureFailed)},
        {403, "token expired", MakeSpeedTestError(eTokenExpired)},
        {403, "access denied", status(403)},
        {403, "", status(403)},
        {500, "no token", status(500)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MapServiceRefusal(status(c.status), c.body), c.expected) << c.status << " " << c.body;
    // A transport error is no answer of the service, so it must come back unchanged even when the
    // body would match.
    const auto timeout = boost::system::error_code(ETIMEDOUT, boost::system::system_category());
    EXPECT_EQ(MapServiceRefusal(timeout, "no token"), timeout);
}

}  // namespace
}  // namespace veyra::speedtest
