/*
 * Checks the product name word for word and the version only by shape, such as 1.2.3.4.
 */
#include <gtest/gtest.h>

#include <regex>

#include "util/product_us/Product.h"

TEST(Product, NameAndFourPartVersion) {
    EXPECT_STREQ(veyra::GetProductName(), "Orvalle Veyr Agent");
    EXPECT_TRUE(std::regex_match(veyra::GetAgentVersion(), std::regex(R"(\d+\.\d+\.\d+\.\d+)")))
        << veyra::GetAgentVersion();
}
