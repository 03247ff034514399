#pragma once
// The tunnel settings as the packet paths read them. A few keys are asked for on every packet (the
// SAML gate's "samlSystemBrowser" and "samlAuth", the assigned user); resolving them reads the
// preferences file each time. This decorator answers those keys from a snapshot that is at most
// maxAge old. A packet takes no lock and reads no file: each snapshot carries a generation number
// unique in the process, and each thread keeps the snapshots it read last with their numbers; a
// read loads the current number and, while it matches, answers from the thread's own copy. Only
// when the number changed (once per age, after a change of the settings was counted, or after an
// invalidation) does the thread copy the new snapshot's pointer under a short lock. The one caller that finds the
// snapshot stale resolves the keys again (if no one else is at it: it never waits) while the others go on with the old
// values. Every other key, and every key the first time a (key, default) is asked, goes to the settings underneath.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "veyra_us/openvpn-comm/TunnelInterfaces.h"

namespace veyra::wiring {

class PacketPathSettings final : public openvpn::TunnelSettings {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // A count that grows with every change of the settings underneath (read on every packet: a plain
    // function, lock free); null: changes are seen by age alone.
    using ChangeCount = uint64_t (*)();

    // The keys that the service's packet paths read.
    static const std::set<std::string>& PacketPathKeys();

    PacketPathSettings(std::shared_ptr<openvpn::TunnelSettings> inner, std::set<std::string> cachedKeys,
                       std::chrono::milliseconds maxAge, Clock clock = nullptr, ChangeCount changes = nullptr);

    std::string GetString(const std::string& key, const std::string& defaultValue) override;
    uint32_t GetU32(const std::string& key, uint32_t defaultValue) override;
    bool GetBool(const std::string& key, bool defaultValue) override;
    bool SkipCertValidationFromRootPreferences() override;
    // The current snapshot's generation (unique in the process): it changes when the snapshot is
    // taken again, which a read of it here does when it is stale (a change was counted, it aged,
    // or it was invalidated), as a read of a cached key would. It covers the cached keys only.
    uint64_t Generation() override;

    // The next read of a cached key resolves every cached key again (a setting changed).
    void Invalidate();

    // For tests: the lock held while the snapshot is taken again, which a packet's read never takes.
    std::mutex& RefreshLockForTest() { return m_refreshLock; }

private:
    enum class Kind { eString, eU32, eBool };
    // One question as it was asked: the answer of the settings underneath depends on the default.
    using Ask = std::tuple<Kind, std::string, std::string>;
    // One answer: the question, the text, and the text read as the kind asked for (so that a
    // packet's read makes no string and parses none).
    struct Answered {
        Ask ask;
        std::string text;
        uint32_t u32 = 0;
        bool flag = false;
    };
    struct Snapshot {
        std::chrono::steady_clock::time_point taken;
        // The change count when it was taken.
        uint64_t changes = 0;
        // A handful of questions: a scan that compares kind and lengths first beats a tree of
        // string keys.
        std::vector<Answered> answers;
        const Answered* Find(Kind kind, const std::string& key, const std::string& defaultText) const noexcept;
        void Add(const Ask& ask, std::string text);
    };
    struct ThreadCache;

    std::string Resolve(const Ask& ask);
    const Answered& Answer(Kind kind, const std::string& key, const std::string& defaultText, Answered& scratch);
    bool IsCached(const std::string& key) const noexcept;
    std::shared_ptr<const Snapshot> Retake(const std::shared_ptr<const Snapshot>& old, const Ask* added);

    std::shared_ptr<openvpn::TunnelSettings> m_inner;
    // The cached keys, scanned by length first (a handful).
    const std::vector<std::string> m_keys;
    const std::chrono::milliseconds m_maxAge;
    const Clock m_clock;
    const ChangeCount m_changes;
    uint64_t Changes() const { return m_changes ? m_changes() : 0; }
    bool Stale(const Snapshot& snapshot) const {
        return snapshot.changes != Changes() || m_clock() - snapshot.taken >= m_maxAge;
    }
    // The current snapshot as this thread last read it: no lock while its generation is current.
    const Snapshot& Current(uint64_t* generation = nullptr) const;
    // The current snapshot, copied under the publish lock (for the one that refreshes it).
    std::shared_ptr<const Snapshot> Published() const;
    void Publish(std::shared_ptr<const Snapshot> snapshot);

    // Held while the snapshot is taken again (the settings underneath are read); never waited for
    // on the packet path.
    std::mutex m_refreshLock;
    // Held only to copy or replace the snapshot's pointer with its generation.
    mutable std::mutex m_publishLock;
    std::shared_ptr<const Snapshot> m_snapshot;
    std::atomic<uint64_t> m_generation{0};
    std::atomic<bool> m_invalid{false};
};

}  // namespace veyra::wiring
