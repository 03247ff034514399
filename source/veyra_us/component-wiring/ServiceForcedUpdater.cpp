/*
 * Adapts the agent updater to the connection manager's forced-update interface. The object keeps
 * only the environment, so the path Download hands back is the one link to Start, and the caller
 * has to carry it across.
 */
#include "veyra_us/component-wiring/ServiceForcedUpdater.h"

#include <utility>

#include "util/error_us/ApplicationCategory.h"
#include "veyra_us/updater/AgentUpdaterComponent_dsk.h"
#include "veyra_us/updater/UpdaterDownload.h"

namespace veyra::wiring {
namespace {

class ServiceForcedUpdater final : public ForcedUpdater {
public:
    explicit ServiceForcedUpdater(AgentUpdaterEnvironment environment) : m_environment(std::move(environment)) {}

    boost::system::error_code Download(std::string& path) override {
        std::string imagePath;
        // Whatever made the download fail, the caller sees this one code, and its path is left as
        // it was.
        if (!DownloadUpdaterInstaller(imagePath, m_environment))
            return util::MakeErrorCode(util::ApplicationError::eInvalidDownloadFile);
        path = imagePath;
        return {};
    }
    boost::system::error_code Start(const std::string& path) override {
        return AgentUpdaterComponent_dsk::Create(std::string(), m_environment)->Start(path);
    }

private:
    AgentUpdaterEnvironment m_environment;
};

}  // namespace

std::shared_ptr<ForcedUpdater> CreateServiceForcedUpdater(AgentUpdaterEnvironment environment) {
    return std::make_shared<ServiceForcedUpdater>(std::move(environment));
}

}  // namespace veyra::wiring
