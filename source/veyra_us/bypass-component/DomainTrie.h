#pragma once
// A set of domains that answers whether a name is one of them or lies below one of them, without
// regard to ASCII letter case. A stored b.c matches b.c and a.b.c, never xb.c.
//
// The keys are the domains reversed with a dot on both ends (".c.b." for b.c), kept in a ternary
// search tree whose nodes carry compressed labels: equal links spell a key, lower and higher links
// lead to alternatives for one character position.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veyra {

class DomainTrie {
public:
    DomainTrie() = default;
    ~DomainTrie();
    DomainTrie(const DomainTrie&) = delete;
    DomainTrie& operator=(const DomainTrie&) = delete;
    // The receiving store drops its own tree and list and takes over the other's, which is left empty.
    DomainTrie(DomainTrie&& other) noexcept;
    DomainTrie& operator=(DomainTrie&& other) noexcept;

    // Adds the domain; true when it was not in the store yet (a new domain is appended to Domains()).
    bool Insert(std::string_view domain);
    // True when the name or one of its parent domains was added.
    [[nodiscard]] bool Find(std::string_view name) const;

    // The domains added, in the order of addition, as the texts were given.
    [[nodiscard]] const std::vector<std::string>& Domains() const noexcept { return m_domains; }
    [[nodiscard]] bool Empty() const noexcept { return m_root == nullptr; }

    // "." for the empty domain; otherwise the reversed domain with a dot on both ends.
    static std::string MakeKey(std::string_view domain);

private:
    struct Node;
    void Release() noexcept;

    Node* m_root = nullptr;
    std::vector<std::string> m_domains;
};

}  // namespace veyra
