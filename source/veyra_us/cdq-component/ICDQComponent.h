#pragma once
// The direct-or-cloud decision component for new TCP streams.

namespace veyra {

class ICDQComponent {
public:
    virtual ~ICDQComponent() = default;
};

}  // namespace veyra
