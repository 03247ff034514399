#pragma once
// One datapod of the connect list, as the lookup client makes it from a lookup answer.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "util/ip_us/IpAddr.h"

namespace veyra::config {

struct DatapodConnectionListItem {
    DatapodConnectionListItem() = default;
    DatapodConnectionListItem(std::string name_, util::IP::IpAddr_t address_, std::optional<std::string> host_,
                              std::optional<std::string> dc_, std::optional<std::string> accel_)
        : name(std::move(name_)), address(std::move(address_)), host(std::move(host_)), dc(std::move(dc_)),
          accel(std::move(accel_)) {}
    DatapodConnectionListItem(std::string name_, util::IP::IpAddr_t address_, uint8_t override_)
        : name(std::move(name_)), address(std::move(address_)), isOverride(override_) {}

    // Equal when name and address are.
    bool operator==(const DatapodConnectionListItem& other) const {
        return name == other.name && address == other.address;
    }

    std::string name;
    util::IP::IpAddr_t address;
    std::optional<std::string> host;
    std::optional<std::string> dc;
    std::optional<std::string> accel;
    uint8_t isOverride = 0;  // set only for the one item made from "dpOverride"
};

// The machine's location as the lookup service reports it.
struct GeoStruct {
    std::optional<std::string> countryCode;
    std::optional<std::string> regionCode;
    std::optional<std::string> city;
};

// The lookup service's request to run a speed test.
struct SpeedtestRequest {
    uint32_t value = 0;
    std::string text;
};

}  // namespace veyra::config
