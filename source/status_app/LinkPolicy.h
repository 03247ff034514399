#pragma once
// Links from the agent or the cloud (a notification's "More Info", help pages) are opened only when
// they are http or https addresses with a host; anything else (file:, javascript:, a program's
// own scheme, an option-looking text) opens nothing.

#include <string>

namespace veyra::statusapp {

bool IsOpenableLink(const std::string& url);

}  // namespace veyra::statusapp
