/*
 * Pins down the error category that turns agent error numbers into text. The tests go through the
 * whole message table and the values just outside it, then the variant that writes into a caller's
 * buffer, and last the way enum values become boost error codes. Success and failure differ there:
 * zero becomes an ordinary boost success code, while a non-zero value carries the agent's own
 * category.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "util/error_us/ApplicationCategory.h"

namespace veyra::util {
namespace {

// The position in the array is the error number, so the order of the texts is part of what is
// tested: "OK" is 0 and "Not found" is 14. Inserting a text in the middle shifts each later
// number.
TEST(ApplicationCategory, NameAndEveryText) {
    const char* expected[] = {"OK",
                              "Command Queue is full",
                              "Command Queue is empty",
                              "The size specified in the command queue item was 0",
                              "Command Queue has not been started",
                              "Kernel driver has not been loaded",
                              "Unable to connect to kernel driver",
                              "Unable to add notifier to kernel",
                              "The service has been stopped",
                              "Invalid path",
                              "Invalid file",
                              "Object not initialized",
                              "Already initialized",
                              "Not initialized",
                              "Not found",
                              "TolkComm failed",
                              "Tolk result was 'DENY'",
                              "Host file tampering has been detected",
                              "CS tampering has been detected",
                              "Invalid parameter",
                              "Object could not be created",
                              "Unable to connect to cloud",
                              "A proxy was detected preventing connection to the cloud",
                              "Cloud connection is closed or has not been opened",
                              "The tunnel has been closed",
                              "The tunnel has failed",
                              "A timeout has occurred",
                              "The message type was incorrect",
                              "The tunnel is in an invalid state",
                              "The hash digest was invalid",
                              "The hash was invalid",
                              "ClientAuthResponse status was 'DENY'",
                              "ClientAuthResponse status was 'RETRY'",
                              "ClientAuthResponse status was 'ERROR'",
                              "Cloud connection monitor has already been started",
                              "Cloud connection monitor has already ben stopped",
                              "SSL Library failed to initialize",
                              "The certificate returned by the server is not valid",
                              "Service indicated that the agent should be passive",
                              "Agent received an unexpected response",
                              "Connection to HTTP Proxy was denied",
                              "The given URL was invalid",
                              "The requested protocol is not supported",
                              "The HTTP headers were invalid",
                              "HTTP status code was not 200",
                              "The requested file for download was invalid",
                              "Failed to read data from HTTP stream",
                              "HTTP download was explicitly halted",
                              "A Cipher has not been created",
                              "Decryption of the data packet failed",
                              "Encryption of the data packet failed",
                              "Cust id received was 0"};
    // Ties the array to the loop bound below; adding a text without changing both figures stops
    // the build here instead of leaving the new entry untested.
    static_assert(sizeof expected / sizeof expected[0] == 52);
    const auto& category = GetApplicationCategory();
    EXPECT_STREQ(category.name(), "Veyr Agent Error");
    for (int value = 0; value < 52; ++value) EXPECT_EQ(category.message(value), expected[value]) << value;
    // 52 is the first number past the table and -1 the last one before it. The final value is the
    // smallest int, written as a subtraction because 2147483648 does not fit in an int literal.
    // All of them must give the fallback text instead of indexing outside the table.
    for (int value : {52, -1, 1000, -2147483647 - 1}) EXPECT_EQ(category.message(value), "Invalid Error Code");
}

TEST(ApplicationCategory, BufferFormCutsToTheBuffer) {
    char buffer[8];
    // "Not found" has nine characters. The eight-byte buffer holds seven of them plus the
    // terminating null, which leaves "Not fou".
    const char* text = GetApplicationCategory().message(14, buffer, sizeof buffer);
    EXPECT_STREQ(text, "Not fou");
}

TEST(ApplicationCategory, ZeroIsPlainSuccess) {
    const auto code = MakeErrorCode(eOK);
    EXPECT_FALSE(code.failed());
    // Equality of error codes covers value and category, so this also shows that zero is given
    // boost's default category and not the agent's.
    EXPECT_EQ(code, boost::system::error_code());
    EXPECT_NE(&code.category(), &GetApplicationCategory());
}

TEST(ApplicationCategory, NonZeroCodesShareTheOneCategory) {
    const auto code = MakeErrorCode(eNotFound);
    EXPECT_TRUE(code.failed());
    EXPECT_EQ(code.value(), 14);
    EXPECT_STREQ(code.category().name(), "Veyr Agent Error");
    EXPECT_EQ(code.message(), "Not found");
    const boost::system::error_code built(14, GetApplicationCategory());
    EXPECT_EQ(code, built);
    // This compiles only while the enum is registered with boost for implicit conversion; the
    // result must match the explicitly built code.
    const boost::system::error_code fromEnum = eNotFound;
    EXPECT_EQ(code, fromEnum);
    // The same number 14 under the system category is a different error, so code that compares
    // bare values would mix the two up.
    EXPECT_NE(code, boost::system::error_code(14, boost::system::system_category()));
}

}  // namespace
}  // namespace veyra::util
