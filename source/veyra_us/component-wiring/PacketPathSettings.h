#pragma once
// The tunnel settings as the packet paths read them. A few keys are asked for on every packet (the
// SAML gate's "samlSystemBrowser" and "samlAuth", the assigned user); resolving them reads the
// preferences file each time. This decorator answers those keys from a snapshot that is at most
// maxAge old: a packet copies the snapshot's pointer (under a mutex held for that copy alone) and reads
// no file; the one caller that
// finds it stale resolves the keys again while the others go on with the old values. Every other key,
// and every key the first time a (key, default) is asked, goes to the settings underneath.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "veyra_us/openvpn-comm/TunnelInterfaces.h"

namespace veyra::wiring {

class PacketPathSettings final : public openvpn::TunnelSettings {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // The keys that the service's packet paths read.
    static const std::set<std::string>& PacketPathKeys();

    PacketPathSettings(std::shared_ptr<openvpn::TunnelSettings> inner, std::set<std::string> cachedKeys,
                       std::chrono::milliseconds maxAge, Clock clock = nullptr);

    std::string GetString(const std::string& key, const std::string& defaultValue) override;
    uint32_t GetU32(const std::string& key, uint32_t defaultValue) override;
    bool GetBool(const std::string& key, bool defaultValue) override;
    bool SkipCertValidationFromRootPreferences() override;

    // The next read of a cached key resolves every cached key again (a setting changed).
    void Invalidate();

private:
    enum class Kind { eString, eU32, eBool };
    // One question as it was asked: the answer of the settings underneath depends on the default.
    using Ask = std::tuple<Kind, std::string, std::string>;
    struct Snapshot {
        std::chrono::steady_clock::time_point taken;
        std::map<Ask, std::string> answers;
    };

    std::string Resolve(const Ask& ask);
    std::string Answer(const Ask& ask);
    void Retake(const std::shared_ptr<const Snapshot>& old, const Ask* added);

    std::shared_ptr<openvpn::TunnelSettings> m_inner;
    const std::set<std::string> m_keys;
    const std::chrono::milliseconds m_maxAge;
    const Clock m_clock;
    std::shared_ptr<const Snapshot> Current() const;
    void Replace(std::shared_ptr<const Snapshot> snapshot);

    mutable std::mutex m_snapshotLock;
    std::shared_ptr<const Snapshot> m_snapshot;
    std::atomic<bool> m_retaking{false};
    std::atomic<bool> m_invalid{false};
};

}  // namespace veyra::wiring
