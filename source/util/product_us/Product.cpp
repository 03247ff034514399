/*
 * Supplies the product name and the version set at build time.
 */
#include "util/product_us/Product.h"

namespace veyra {

const char* GetProductName() noexcept { return "Orvalle Veyr Agent"; }

const char* GetAgentVersion() noexcept { return VEYRA_AGENT_VERSION; }

}  // namespace veyra
