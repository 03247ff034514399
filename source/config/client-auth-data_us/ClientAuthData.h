#pragma once
// The client-authentication exchange with the service: the ClientAuthRequest document a new
// tunnel sends after its key exchange, and the handling of the ClientAuthResponse it receives.
// The machine facts every request carries are captured once, at creation.

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "config/client-auth-data_us/IClientAuthData.h"

namespace veyra::config {

class ConfigCoordinator;

class ClientAuthData final : public IClientAuthData {
public:
    // Never fails: without a configuration coordinator the machine strings stay empty.
    ClientAuthData();
    ClientAuthData(const ClientAuthData&) = delete;
    ClientAuthData& operator=(const ClientAuthData&) = delete;

    void GetClientAuthRequestXML(const std::string& agentType, const std::string& accessType,
                                 const std::string& bearerToken, const std::string& sessionToken,
                                 const std::string& clientIp, std::string& request) override;
    ClientAuthResult HandleClientAuthResponse(std::stringstream& response, uint32_t tunnelId,
                                              const std::string& tunnelUser) override;
    // The status reading of a response: the result of the status attribute of "<root>.result",
    // its info text, and the status text ("status:<status>-<info>" when there is an info).
    static ClientAuthResult ParseStatusInfo(const boost::property_tree::ptree& tree, const std::string& root,
                                            std::string& info, std::string& statusText);

    ClientAuthResult GetLastResult() const;
    std::string GetStatusInfo() const;

    const std::string& MachineName() const noexcept { return m_machineName; }
    const std::string& OsName() const noexcept { return m_osName; }
    const std::string& OsVersion() const noexcept { return m_osVersion; }
    const std::string& Architecture() const noexcept { return m_architecture; }

private:
    // Replaces the response with the test file named by "caResponseFilePath" when it is set and
    // safe to use; true when it did.
    bool LoadResponseFile(std::stringstream& response);

    std::string m_machineName;
    std::string m_agentVersion;
    std::string m_osName;
    std::string m_osVersion;
    std::string m_architecture;
    // Written by the tunnel threads that hand in responses.
    mutable std::mutex m_resultMutex;
    ClientAuthResult m_lastResult = eCARetry;
    std::string m_statusInfo;
    std::shared_ptr<ConfigCoordinator> m_pConfigCoordinator;
};

}  // namespace veyra::config
