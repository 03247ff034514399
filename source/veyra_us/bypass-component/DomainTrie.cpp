/*
 * Stores domains so that a name matches when it equals a stored domain or lies below one. Each
 * domain becomes a reversed key framed by dots, which turns the suffix test into a prefix walk
 * from the root of a ternary tree whose nodes hold whole runs of characters. Insert cuts a run
 * where keys part, and Find relies on those cuts. Nothing here locks, so callers must keep changes
 * apart from other use.
 */
#include "veyra_us/bypass-component/DomainTrie.h"

#include <string.h>

#include <utility>

namespace veyra {

struct DomainTrie::Node {
    explicit Node(std::string_view text, bool hasValue) : label(text), value(hasValue) {}
    // Wipes only its own label and does not delete the children; Release walks the tree for that.
    ~Node() {
        // Labels are parts of the policy's domains: wipe them before the memory goes back.
        if (!label.empty()) explicit_bzero(label.data(), label.size());
    }
    // Never empty, because Insert and Find read label[0] on entering a node. `equal` continues
    // after the whole label, while `lower` and `higher` are alternatives for its first character.
    std::string label;
    bool value = false;
    Node* lower = nullptr;
    Node* equal = nullptr;
    Node* higher = nullptr;
};

namespace {

inline char Fold(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Cuts the node's label before `at`: the tail becomes the node's equal child and takes over the
// node's value and equal link; the node keeps its alternatives (lower, higher) for position 0.
template <typename NodeT>
void Split(NodeT* node, size_t at) {
    // Needs 0 < at < label size, so that neither half is empty. The tail is copied before its
    // bytes are wiped.
    auto* tail = new NodeT(std::string_view(node->label).substr(at), node->value);
    tail->equal = node->equal;
    // resize would leave the cut bytes in the buffer, beyond the length the destructor wipes.
    explicit_bzero(node->label.data() + at, node->label.size() - at);
    node->label.resize(at);
    node->value = false;
    node->equal = tail;
}

}  // namespace

DomainTrie::~DomainTrie() { Release(); }

DomainTrie::DomainTrie(DomainTrie&& other) noexcept
    : m_root(std::exchange(other.m_root, nullptr)), m_domains(std::move(other.m_domains)) {
    other.m_domains.clear();
}

DomainTrie& DomainTrie::operator=(DomainTrie&& other) noexcept {
    // Without this check a self-assignment would delete the very nodes it should keep.
    if (this != &other) {
        Release();
        m_domains.clear();
        m_root = std::exchange(other.m_root, nullptr);
        m_domains = std::move(other.m_domains);
        other.m_domains.clear();
    }
    return *this;
}

void DomainTrie::Release() noexcept {
    // Iteratively, so that a long chain of alternatives cannot exhaust the stack.
    std::vector<Node*> pending;
    if (m_root != nullptr) pending.push_back(m_root);
    m_root = nullptr;
    while (!pending.empty()) {
        Node* node = pending.back();
        pending.pop_back();
        for (Node* child : {node->lower, node->equal, node->higher}) {
            if (child != nullptr) pending.push_back(child);
        }
        delete node;
    }
}

// "example.com", ".example.com" and "example.com." all give ".moc.elpmaxe.". The closing dot keeps
// "myexample.com" from matching. An empty domain gives ".", the start of each key, so storing it
// matches every name.
std::string DomainTrie::MakeKey(std::string_view domain) {
    if (domain.empty()) return ".";
    std::string key;
    key.reserve(domain.size() + 2);
    if (domain.back() != '.') key.push_back('.');
    key.append(domain.rbegin(), domain.rend());
    if (key.back() != '.') key.push_back('.');
    return key;
}

bool DomainTrie::Insert(std::string_view domain) {
    const std::string key = MakeKey(domain);
    bool isNew = false;
    if (m_root == nullptr) {
        m_root = new Node(key, true);
        isNew = true;
    } else {
        Node* node = m_root;
        size_t li = 0;
        size_t ki = 0;
        for (;;) {
            const char kc = Fold(key[ki]);
            const char lc = Fold(node->label[li]);
            if (kc == lc) {
                ++li;
                ++ki;
                if (ki == key.size()) {
                    // The key ends inside the label: adding "com" (".moc.") to ".moc.elpmaxe."
                    // cuts at 5, and the tail "elpmaxe." keeps the older domain's mark.
                    if (li < node->label.size()) Split(node, li);
                    isNew = !node->value;
                    node->value = true;
                    break;
                }
                if (li == node->label.size()) {
                    if (node->equal == nullptr) {
                        node->equal = new Node(std::string_view(key).substr(ki), true);
                        isNew = true;
                        break;
                    }
                    node = node->equal;
                    li = 0;
                }
                continue;
            }
            if (li > 0) {
                // The keys part inside this label: cut it there and go on with the tail at position 0.
                Split(node, li);
                node = node->equal;
                li = 0;
            }
            Node*& child = kc < lc ? node->lower : node->higher;
            if (child == nullptr) {
                child = new Node(std::string_view(key).substr(ki), true);
                isNew = true;
                break;
            }
            // `ki` stays put, as the same key character is now compared with the alternative's
            // first one.
            node = child;
        }
    }
    // Keeps the first spelling given; "Example.com" after "example.com" returns false and is not
    // recorded.
    if (isNew) m_domains.emplace_back(domain);
    return isNew;
}

bool DomainTrie::Find(std::string_view name) const {
    const std::string key = MakeKey(name);
    const Node* node = m_root;
    size_t li = 0;
    size_t ki = 0;
    bool found = false;
    while (node != nullptr && ki < key.size()) {
        const char kc = Fold(key[ki]);
        const char lc = Fold(node->label[li]);
        if (kc == lc) {
            ++li;
            ++ki;
            if (li == node->label.size()) {
                if (node->value) found = true;
                node = node->equal;
                li = 0;
            }
        } else if (li > 0) {
            // Alternatives exist only at a label's first character, so a mismatch further in ends
            // the search.
            break;
        } else {
            node = kc < lc ? node->lower : node->higher;
        }
    }
    return found;
}

}  // namespace veyra
