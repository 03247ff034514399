#pragma once

#include <string>

#include "paths/PathResolver.h"

namespace veyra::platform {

// Root fixed at construction (a test's temporary directory).
class FixedRootPathResolver final : public PathResolver {
public:
    explicit FixedRootPathResolver(std::string root) : m_root(std::move(root)) {}
    std::string Root() const override { return m_root; }

private:
    std::string m_root;
};

}  // namespace veyra::platform
