/*
 * Checks how ReadPodDetails fills a PodStats from a JSON text. Its result is an error: false means
 * the document was read, true that it was refused. The tests cover members copied, members left
 * absent, and a refusal that leaves the caller's stats as they were.
 */
#include <gtest/gtest.h>

#include "veyra_us/openvpn-comm/in-tunnel/PodDetails.h"

namespace veyra::openvpn {
namespace {

TEST(PodDetailsTest, ReadsEveryMemberOfAFullDocument) {
    RTStatsComponent::PodStats stats;
    ASSERT_FALSE(ReadPodDetails(R"({"status":"ok","source_ip":"198.51.100.7","data_center":"dc1","pod":"p3",
        "vip":"192.0.2.10","pod_ingress":"in","pod_egress_ip":"198.51.100.9","pod_egress_network":"198.51.100.0/24",
        "speedtest_ip":"192.0.2.20","gcp_region":"us-east1","extra":[1,2]})",
                                stats));
    // The initialiser is positional, so it follows the field order of PodStats. The extra member
    // has no field and must not cause a refusal.
    RTStatsComponent::PodStats expected{"ok",           "198.51.100.7",    "dc1",        "p3",      "192.0.2.10", "in",
                                        "198.51.100.9", "198.51.100.0/24", "192.0.2.20", "us-east1"};
    EXPECT_EQ(stats, expected);
}

TEST(PodDetailsTest, MissingAndNullMembersAreAbsent) {
    struct Case {
        const char* body;
        RTStatsComponent::PodStats expected;
    };
    RTStatsComponent::PodStats sourceOnly, withPod;
    sourceOnly.sourceIp = "a";
    withPod.status = "ok";
    withPod.pod = "";
    const Case cases[] = {
        {R"({"data_center":null,"source_ip":"a"})", sourceOnly},
        {R"({"status":"ok","pod":""})", withPod},
        {R"({})", {}},
        {R"({"STATUS":"ignored","gcp_region":null})", {}},
    };
    for (const auto& c : cases) {
        RTStatsComponent::PodStats stats;
        EXPECT_FALSE(ReadPodDetails(c.body, stats)) << c.body;
        EXPECT_EQ(stats, c.expected) << c.body;
    }
}

TEST(PodDetailsTest, WrongTypesAndBadTextRejectTheWholeDocument) {
    // A null status is refused, although a null data_center or gcp_region counts as absent.
    const char* bodies[] = {
        R"({"status":"ok","vip":5})", R"({"status":null})",      R"({"source_ip":["a"]})",
        R"({"gcp_region":true})",     R"([{"status":"ok"}])",    R"("ok")",
        R"({"status":"ok",})",        R"({"status":"ok"} // c)", "",
        R"({"pod":{"a":1}})",
    };
    for (const char* body : bodies) {
        RTStatsComponent::PodStats stats;
        // The first body has a good status before its bad vip, so a reader that stored members as
        // it went would overwrite this.
        stats.status = "untouched";
        EXPECT_TRUE(ReadPodDetails(body, stats)) << body;
        EXPECT_EQ(stats.status, "untouched") << body;
    }
    // The brackets balance and x is an unknown member, so only the nesting depth can cause the
    // refusal.
    std::string deep(40, '[');
    deep += std::string(40, ']');
    RTStatsComponent::PodStats stats;
    EXPECT_TRUE(ReadPodDetails(R"({"x":)" + deep + "}", stats));
}

}  // namespace
}  // namespace veyra::openvpn
