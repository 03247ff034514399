#pragma once
// The agent updater: checks a downloaded update image and starts its installation.

#include <boost/system/error_code.hpp>
#include <string>

namespace veyra {

class AgentUpdaterComponent_dsk {
public:
    virtual ~AgentUpdaterComponent_dsk() = default;
    // Moves the image into the protected directory, tests it and starts the update. Errors of the
    // agent's category: 19 empty path, 14 no such file, 28 not movable, 10 failed test.
    [[nodiscard]] virtual boost::system::error_code Start(const std::string& imagePath) = 0;
};

}  // namespace veyra
