#pragma once
// Digital-search trie with two children per node, keyed by the node's own address and port bits
// (IPv4 and IPv6 entries under separate roots). A look-up returns the first entry on the key's path
// that matches it. Insertion keeps a wider entry above the narrower entries it covers, so every key
// inside an entry's prefix reaches that entry (or another entry covering the key) on its path;
// overlapping entries are kept side by side and removal deletes exactly the entry named.
//
// Node requirements: left, right (Node*), tag (u32), Match, SameEntry, Bit, IsExpired, Version,
// PrefixLength. The trie owns its nodes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "config/routing/IpEndpoint.h"
#include "config/routing/RwLock.h"

namespace veyra::util {

template <class Node>
class Trie {
public:
    Trie() = default;
    Trie(const Trie&) = delete;
    Trie& operator=(const Trie&) = delete;
    virtual ~Trie() { ClearNodes(); }

    // Takes the node with the tag as its expiry. Returns the node that holds the key afterwards:
    // the new node, or the entry already present (the new node is then handed to OnDuplicate).
    // A node of no address family is deleted and null returned.
    Node* InsertNode(Node* node, uint32_t tag) {
        node->tag = tag;
        node->left = node->right = nullptr;
        Node** link = RootFor(node->Version());
        if (!link) {
            delete node;
            return nullptr;
        }
        Node* inserted = node;
        uint32_t depth = 0;
        while (*link) {
            Node* current = *link;
            if (current->SameEntry(*node)) {
                if (node == inserted) {
                    OnDuplicate(node, current);
                    return current;
                }
                // A displaced entry meets its own duplicate: cannot happen, entries are unique.
                delete node;
                return inserted;
            }
            if (node->PrefixLength() < current->PrefixLength() && current->Match(*node)) {
                // The wider entry takes the place; the narrower one goes further down its own path.
                node->left = current->left;
                node->right = current->right;
                current->left = current->right = nullptr;
                *link = node;
                node = current;
            }
            link = node->Bit(depth) ? &(*link)->right : &(*link)->left;
            ++depth;
        }
        *link = node;
        m_count.fetch_add(1, std::memory_order_relaxed);
        OnAttached(*inserted);
        return inserted;
    }

    // First node on the key's path that has expired (now not 0) or matches the key.
    Node* Find(const Node& key, uint32_t now) const noexcept {
        Node* const* root = RootFor(key.Version());
        if (!root) return nullptr;
        Node* current = *root;
        uint32_t depth = 0;
        while (current) {
            if ((now != 0 && current->IsExpired(now)) || current->Match(key)) return current;
            current = key.Bit(depth++) ? current->right : current->left;
        }
        return nullptr;
    }

    // A live matching node: expired nodes met on the way are removed and deleted; a found node's
    // expiry is raised to now + extend when lower.
    Node* FindLive(const Node& key, uint32_t now, uint32_t extend) {
        if (now == 0) return Find(key, 0);
        for (;;) {
            Node* found = Find(key, now);
            if (!found) return nullptr;
            if (!found->Match(key) || found->IsExpired(now)) {
                const bool matched = found->Match(key);
                delete Detach(found);
                if (matched) return nullptr;
                continue;
            }
            if (extend != 0 && found->tag < now + extend) found->tag = now + extend;
            return found;
        }
    }

    // Detaches the entry equal to the key (same prefix and port) and hands it to the caller.
    Node* RemoveEntry(const Node& key) noexcept {
        Node** link = RootFor(key.Version());
        if (!link) return nullptr;
        uint32_t depth = 0;
        while (*link) {
            if ((*link)->SameEntry(key)) return Unlink(link);
            link = key.Bit(depth++) ? &(*link)->right : &(*link)->left;
        }
        return nullptr;
    }

    // Detaches this very node (found earlier in this trie).
    Node* Detach(Node* node) noexcept {
        Node** link = RootFor(node->Version());
        if (!link) return nullptr;
        uint32_t depth = 0;
        while (*link && *link != node) link = node->Bit(depth++) ? &(*link)->right : &(*link)->left;
        return *link ? Unlink(link) : nullptr;
    }

    // Removes and deletes every node that has expired at now (not 0). Returns how many.
    uint32_t SweepExpired(uint32_t now) {
        if (now == 0) return 0;
        std::vector<Node*> expired;
        for (Node* root : m_roots) Collect(root, now, expired);
        for (Node* node : expired) delete Detach(node);
        return static_cast<uint32_t>(expired.size());
    }

    // Calls f(node) for every node.
    template <class F>
    void ForEach(F&& f) const {
        for (Node* root : m_roots) Visit(root, f);
    }

    uint32_t Count() const noexcept { return m_count.load(std::memory_order_relaxed); }

    // Exchanges every node (and the count) with the other trie; the caller holds whatever locks
    // guard both.
    void SwapNodes(Trie& other) noexcept {
        std::swap(m_roots[0], other.m_roots[0]);
        std::swap(m_roots[1], other.m_roots[1]);
        const uint32_t count = m_count.load(std::memory_order_relaxed);
        m_count.store(other.m_count.load(std::memory_order_relaxed), std::memory_order_relaxed);
        other.m_count.store(count, std::memory_order_relaxed);
    }

    // Removes and deletes every node (the caller holds whatever lock guards the trie).
    void ClearNodes() noexcept {
        for (Node*& root : m_roots) {
            while (root) delete Unlink(&root);
        }
    }

protected:
    virtual void OnDuplicate(Node* newNode, Node* existing) {
        (void)existing;
        delete newNode;
    }
    // A node joined or left the trie.
    virtual void OnAttached(const Node&) {}
    virtual void OnDetached(const Node&) {}

private:
    Node** RootFor(uint8_t version) noexcept {
        return version == 4 ? &m_roots[0] : version == 6 ? &m_roots[1] : nullptr;
    }
    Node* const* RootFor(uint8_t version) const noexcept {
        return version == 4 ? &m_roots[0] : version == 6 ? &m_roots[1] : nullptr;
    }
    // Takes the node at the link out; a leaf of its subtree (left-most path) takes its place.
    Node* Unlink(Node** link) noexcept {
        Node* removed = *link;
        if (!removed->left && !removed->right) {
            *link = nullptr;
        } else {
            Node** leafLink = removed->left ? &removed->left : &removed->right;
            while ((*leafLink)->left || (*leafLink)->right) {
                leafLink = (*leafLink)->left ? &(*leafLink)->left : &(*leafLink)->right;
            }
            Node* leaf = *leafLink;
            *leafLink = nullptr;
            leaf->left = removed->left;
            leaf->right = removed->right;
            *link = leaf;
        }
        removed->left = removed->right = nullptr;
        m_count.fetch_sub(1, std::memory_order_relaxed);
        OnDetached(*removed);
        return removed;
    }
    static void Collect(Node* node, uint32_t now, std::vector<Node*>& out) {
        for (; node; node = node->right) {
            if (node->IsExpired(now)) out.push_back(node);
            Collect(node->left, now, out);
        }
    }
    template <class F>
    static void Visit(Node* node, F& f) {
        for (; node; node = node->right) {
            Visit(node->left, f);
            f(*node);
        }
    }

    Node* m_roots[2] = {nullptr, nullptr};
    std::atomic<uint32_t> m_count{0};
};

// A trie with its own reader-writer lock. Changes take it exclusively; look-ups that change
// nothing (no expiry time given) share it.
template <class Node>
class LockedTrie : public Trie<Node> {
public:
    LockedTrie() : m_ownLock(std::make_unique<config::RwLock>()), m_lock(m_ownLock.get()) {}
    // Guarded by a lock that the owner shares among several tries.
    explicit LockedTrie(config::RwLock& shared) : m_lock(&shared) {}
    ~LockedTrie() override { Clear(); }

    virtual Node* Insert(Node* node, uint32_t tag) {
        config::ExclusiveHold hold(*m_lock);
        return this->InsertNode(node, tag);
    }
    virtual void Clear() {
        config::ExclusiveHold hold(*m_lock);
        this->ClearNodes();
    }
    // Whether an entry matches the key (first-match look-up without expiry).
    bool Contains(const Node& key) const noexcept {
        if (this->Count() == 0) return false;
        config::SharedHold hold(*m_lock);
        return MayContain(key) && this->Find(key, 0) != nullptr;
    }
    // Removes and deletes the entry equal to the key; true when there was one.
    bool Remove(const Node& key) {
        config::ExclusiveHold hold(*m_lock);
        Node* removed = this->RemoveEntry(key);
        delete removed;
        return removed != nullptr;
    }
    config::RwLock& Lock() const noexcept { return *m_lock; }

protected:
    // A quick test that may rule a key out before the walk (under the lock).
    virtual bool MayContain(const Node&) const noexcept { return true; }

private:
    std::unique_ptr<config::RwLock> m_ownLock;
    config::RwLock* m_lock;
};

}  // namespace veyra::util

namespace veyra::config {

class IpEndpoint;

// Rule lists: overlapping rules are kept side by side, a repeated rule is dropped.
// Counts every change of the rule lists that share it, so that results remembered for an older
// count are not used again.
struct RuleGeneration {
    std::atomic<uint32_t> value{1};
    // Called by the list on a change, under the list's exclusive lock.
    void Bump() noexcept {
        uint32_t next = value.load(std::memory_order_relaxed) + 1;
        if ((next & 0xFFFFFFu) == 0) {
            if (onWrap) onWrap(wrapContext);
            ++next;
        }
        value.store(next, std::memory_order_release);
    }
    void (*onWrap)(void*) = nullptr;
    void* wrapContext = nullptr;
};

class IpEndpointTrie : public util::LockedTrie<IpEndpoint> {
public:
    using LockedTrie::LockedTrie;
    IpEndpointTrie(config::RwLock& shared, RuleGeneration& generation)
        : LockedTrie(shared), m_generation(&generation) {}

    // False when no IPv4 entry can match an address with these top 16 bits, so a look-up of a
    // key outside every entry's range ends without walking the trie. Caller holds the lock.
    bool MayMatchV4(uint32_t address) const noexcept { return m_v4Ranges && m_v4Ranges[address >> 16] != 0; }
    bool MayMatch(const IpKey& key) const noexcept { return key.version != 4 || MayMatchV4(key.w[0]); }
    // The entries of the staged trie (one with a lock of its own, filled beforehand) become this
    // trie's in one step under this trie's lock: a look-up sees either every old entry or every new
    // one. The old entries are deleted with the staged trie's, after the lock is released.
    void TakeEntries(IpEndpointTrie& staged);

protected:
    bool MayContain(const IpEndpoint& key) const noexcept override { return MayMatch(key.Key()); }
    void OnAttached(const IpEndpoint& node) override { CountRange(node, true); }
    void OnDetached(const IpEndpoint& node) override { CountRange(node, false); }

private:
    void CountRange(const IpEndpoint& node, bool add);

    // Per /16 of the IPv4 space: how many entries cover part of it (saturating).
    std::unique_ptr<uint16_t[]> m_v4Ranges;
    RuleGeneration* m_generation = nullptr;
};
class TrafficCounterTrie : public IpEndpointTrie {
public:
    using IpEndpointTrie::IpEndpointTrie;
};
class DnsTcpTrie : public IpEndpointTrie {
public:
    using IpEndpointTrie::IpEndpointTrie;
};

}  // namespace veyra::config
