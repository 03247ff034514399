/*
 * Answers each query with a constant and ignores each request, so nothing about it changes after
 * construction and it needs no locking of its own. Only the user record differs between instances.
 */
#pragma once
// A connected system tunnel ("system", id 1, signed on as "alice") that is only held by the connection
// manager's pool: it carries nothing and posts nothing. Its user record is the one given (or none).

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/buffer_us/AutoBuffer.h"
#include "util/ip_us/IpAddr.h"
#include "util/userinfo_us/UserInfo.h"
#include "veyra_us/connection-manager/ConnectionManagerEnvironment.h"
#include "veyra_us/connection-manager/VeyrConnectionInfo.h"

namespace veyra::test {

class IdleConnectionTunnel final : public ConnectionTunnel {
public:
    // Without a record GetUser returns null, while both name getters still say "alice", so code
    // under test can meet a named tunnel that has no user.
    explicit IdleConnectionTunnel(std::shared_ptr<util::UserInfo> user = nullptr) : m_user(std::move(user)) {}
    // A default error_code means success, in keeping with IsConnected.
    boost::system::error_code GetStatus() const override { return {}; }
    bool IsConnected() const override { return true; }
    uint32_t GetTunnelId() const override { return 1; }
    std::string GetTunnelName() const override { return "system"; }
    std::string GetUserName() const override { return "alice"; }
    std::string GetSignOnUserName() const override { return "alice"; }
    std::shared_ptr<util::UserInfo> GetUser() const override { return m_user; }
    VeyrConnectionInfo GetConnectionInfo() const override { return {}; }
    // A default time_point is the clock's epoch, so an age computed from it is very large.
    std::chrono::system_clock::time_point GetSignOnTime() const override { return {}; }
    // Reports the packet as not sent and leaves the buffer untouched.
    bool SendPacket(util::AutoBuffer&, const util::IP::IpAddr_t&) override { return false; }
    void PostDisconnectEvent(const std::string&, const std::string&, const std::string&, const std::string&,
                             bool) override {}
    void PostConnectFailEvent(const std::string&, const std::string&, const std::string&) override {}
    void LogBandwidth() override {}
    void StopClientContextMonitor() override {}
    void DoCheckAuthRequest() override {}
    void RetrievePodStats() override {}
    bool IsSamlAuthEnabled() const override { return true; }
    bool IsSamlStateKnown() const override { return true; }
    bool IsClientContextComplete() const override { return true; }
    void AppendStatusMessages(std::vector<NotifierMessage>&, uint32_t) override {}
    std::string GetNotificationServiceStatus() const override { return {}; }

private:
    // Shared with whoever supplied it, so changes made to the record through another pointer show
    // up here.
    std::shared_ptr<util::UserInfo> m_user;
};

}  // namespace veyra::test
