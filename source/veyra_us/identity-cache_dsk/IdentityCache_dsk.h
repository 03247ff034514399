#pragma once
// Maps connections to processes and users: which process and which user stand behind a local
// endpoint, and who the machine's default user is.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "util/error_us/ApplicationCategory.h"
#include "util/ip_us/IpAddr.h"

namespace veyra {

namespace util {
class AutoBuffer;
class ProcessInfoBase_dsk;
class UserInfo;
}  // namespace util

// Listener of the cache: the pids whose processes have ended.
class ProcessIdCleanupHandler_dsk {
public:
    using EventType = std::set<uint32_t>;
    virtual ~ProcessIdCleanupHandler_dsk() = default;
    virtual void Handle(const EventType& pids) = 0;
};

class IdentityCache_dsk {
public:
    static constexpr uint8_t kTcp = 6;
    static constexpr uint8_t kUdp = 17;
    virtual ~IdentityCache_dsk() = default;
    // Records the user as signed on for the domain.
    virtual void AddUserForDomain(const std::string& user, const std::string& domain) = 0;
    // The name of the default user; empty when there is none.
    virtual std::string GetDefaultUserName() = 0;

    // The operations below answer "not found" (or nothing) in a cache that does not keep records.
    // An endpoint is keyed with its protocol (6 TCP, 17 UDP): a UDP socket and a TCP socket may hold
    // the same port for different processes. The forms without a protocol are for TCP endpoints.

    // Registers a local endpoint of a process.
    [[nodiscard]] virtual boost::system::error_code AddProcInfo(uint8_t /*protocol*/,
                                                                const util::IP::IpAddr_t& /*address*/,
                                                                uint16_t /*port*/, uint32_t /*pid*/) {
        return util::MakeErrorCode(util::eNotFound);
    }
    // Registers a local endpoint whose socket the kernel names as the uid's: the endpoint's user is
    // that uid's, whichever process (pid, 0 when unknown) holds the socket now. untilRemoved: the
    // record stays until RemoveProcInfo (its connection's end), also when the process ends first.
    [[nodiscard]] virtual boost::system::error_code AddSocketOwner(uint8_t /*protocol*/,
                                                                   const util::IP::IpAddr_t& /*address*/,
                                                                   uint16_t /*port*/, uint32_t /*pid*/,
                                                                   uint32_t /*uid*/, bool /*untilRemoved*/) {
        return util::MakeErrorCode(util::eNotFound);
    }
    // Removes an endpoint; not found when it was not registered.
    [[nodiscard]] virtual boost::system::error_code RemoveProcInfo(uint8_t /*protocol*/,
                                                                   const util::IP::IpAddr_t& /*address*/,
                                                                   uint16_t /*port*/) {
        return util::MakeErrorCode(util::eNotFound);
    }
    [[nodiscard]] virtual boost::system::error_code GetProcInfo(uint8_t /*protocol*/,
                                                                const util::IP::IpAddr_t& /*address*/,
                                                                uint16_t /*port*/,
                                                                std::shared_ptr<util::ProcessInfoBase_dsk>& /*info*/) {
        return util::MakeErrorCode(util::eNotFound);
    }
    [[nodiscard]] boost::system::error_code AddProcInfo(const util::IP::IpAddr_t& address, uint16_t port,
                                                        uint32_t pid) {
        return AddProcInfo(kTcp, address, port, pid);
    }
    [[nodiscard]] boost::system::error_code RemoveProcInfo(const util::IP::IpAddr_t& address, uint16_t port) {
        return RemoveProcInfo(kTcp, address, port);
    }
    [[nodiscard]] boost::system::error_code GetProcInfo(const util::IP::IpAddr_t& address, uint16_t port,
                                                        std::shared_ptr<util::ProcessInfoBase_dsk>& info) {
        return GetProcInfo(kTcp, address, port, info);
    }
    // The executable path of the pid; `path` is left as it is when the pid has no record.
    virtual void GetProcPath(uint32_t /*pid*/, std::string& /*path*/) {}
    // Subscribes a listener to the pids of ended processes (tracked by a weak reference).
    virtual void ConnectProcessIdCleanup(const std::shared_ptr<ProcessIdCleanupHandler_dsk>& /*handler*/) {}
};

}  // namespace veyra
