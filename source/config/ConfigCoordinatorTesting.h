#pragma once
// For tests only: replaces the reader of the customer-ID file that the coordinator's construction
// uses (null restores the file reader), so that a file that cannot be read back after it was
// rewritten can be shown.

#include <string>

namespace veyra::config {

using CustomerIdFileReader = bool (*)(std::string& customerId, std::string& tolkenv, std::string& assignedUser);
void SetCustomerIdFileReaderForTest(CustomerIdFileReader reader);

}  // namespace veyra::config
