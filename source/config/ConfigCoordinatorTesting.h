#pragma once
// For tests only: replaces the reader of the customer-ID file that the coordinator's construction
// uses (null restores the file reader), so that a file that cannot be read back after it was
// rewritten can be shown.

#include <chrono>
#include <cstdint>
#include <string>

namespace veyra::config {

using CustomerIdFileReader = bool (*)(std::string& customerId, std::string& tolkenv, std::string& assignedUser);
void SetCustomerIdFileReaderForTest(CustomerIdFileReader reader);

// For tests only: the port of the enrollment request (0: the protocol's default) and its time
// limit (zero: the normal 15 seconds).
void SetEnrollmentPortForTest(uint16_t port);
void SetEnrollmentTimeLimitForTest(std::chrono::milliseconds limit);

// For tests only: the port of the customer lookup (0: the protocol's default) and its time limit
// (zero: the normal 15 seconds).
void SetCustomerLookupPortForTest(uint16_t port);
void SetCustomerLookupTimeLimitForTest(std::chrono::milliseconds limit);

}  // namespace veyra::config
