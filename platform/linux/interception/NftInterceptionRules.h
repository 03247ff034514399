#pragma once
// Interception on nftables (through libnftables) and policy routing (over rtnetlink).

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "interception/InterceptionRules.h"

namespace veyra::platform {

// The nftables script that replaces the table of the settings (usable with `nft -f -`); replacesOwned
// when the table it replaces is an owned one of the same connection (its flags must be named then).
// learned: the learned addresses the table starts with.
std::string BuildInterceptionRuleset(const InterceptionSettings& settings, bool replacesOwned = false,
                                     const std::vector<LearnedAddress>& learned = {});

// The fail-closed table that only blocks: what the include rules match leaves neither diverted nor
// directly (loopback, link-local and multicast destinations, the agent's own sockets and flows the
// kernel passed at their start excepted). Installed in place of rules that a fail-closed apply
// could not install, when no fail-closed ones are in force.
std::string BuildBlockingRuleset(const InterceptionSettings& settings, bool replacesOwned = false);

// Fail-open rules belong to this object: their table is owned by its nftables connection (opened
// by Open, or else in the network namespace of the first call), so the kernel removes the table the
// moment the object, or the process, goes; a killed agent leaves no diversion to a listener that is
// gone. Fail-closed rules are not owned and stay in force after the process. The policy rule and route
// that a killed process leaves concern only packets carrying the interception mark, which nothing
// sets once the table is gone; the next Apply or Remove takes them.
//
// The nftables library waits on its socket with select(), which takes only descriptors below
// FD_SETSIZE: a connection whose socket would lie at or above it is never opened (nor one when no
// descriptor is left); the call fails with EMFILE (or the error of the socket) and says why, and the
// next call tries again. A process that carries many descriptors opens the connection early.
class NftInterceptionRules final : public InterceptionRules {
public:
    NftInterceptionRules();
    ~NftInterceptionRules() override;
    // Opens the connection now, in the calling thread's network namespace (nothing when it is open);
    // on failure diagnostic says why.
    [[nodiscard]] boost::system::error_code Open(std::string& diagnostic);
    NftInterceptionRules(const NftInterceptionRules&) = delete;
    NftInterceptionRules& operator=(const NftInterceptionRules&) = delete;
    [[nodiscard]] boost::system::error_code Apply(const InterceptionSettings& settings,
                                                  std::string& diagnostic) override;
    [[nodiscard]] boost::system::error_code Remove(const InterceptionSettings& settings) override;
    [[nodiscard]] std::optional<bool> InstalledFailClosed(const InterceptionSettings& settings) override;
    [[nodiscard]] boost::system::error_code Learn(const InterceptionSettings& settings,
                                                  const std::vector<LearnedAddress>& addresses) override;
    [[nodiscard]] boost::system::error_code Forget(const InterceptionSettings& settings, bool toProxy,
                                                   const std::string& address) override;
    [[nodiscard]] boost::system::error_code ForgetSome(const InterceptionSettings& settings,
                                                       const std::vector<LearnedAddress>& addresses) override;
    [[nodiscard]] std::optional<KernelPassListing> ListKernelPass(const InterceptionSettings& settings) override;

private:
    // The learned addresses of the table still alive, with what is left of their time.
    std::vector<LearnedAddress> LiveLearned(const std::string& tableName);
    // A failed apply: fail-open rules are removed; fail-closed ones in force stay, or blocking ones
    // are installed. Returns error; diagnostic says what stays.
    boost::system::error_code Failed(const InterceptionSettings& settings, boost::system::error_code error,
                                     std::string& diagnostic);
    struct Connection;
    // Open, m_lock held.
    boost::system::error_code OpenLocked(std::string& diagnostic);
    // Runs an nftables script on this object's connection (opened first when it is not).
    boost::system::error_code Run(const std::string& script, std::string& diagnostic, std::string* output = nullptr);
    bool Owns(const std::string& tableName);
    void SetOwned(const std::string& tableName, bool owned);
    std::mutex m_lock;
    std::unique_ptr<Connection> m_connection;
    std::mutex m_ownedLock;
    std::set<std::string> m_ownedTables;  // tables of this connection installed with the owner flag
    // Held by every change (Apply, Remove, Learn, Forget): a table replaced while addresses are
    // learned would lose them.
    std::recursive_mutex m_changeLock;
    std::mutex m_learnedLock;
    // Per table: (to the proxy, address) and when its time ends; re-added with each new table.
    std::map<std::string, std::map<std::pair<bool, std::string>, std::chrono::steady_clock::time_point>> m_learned;
};

}  // namespace veyra::platform
