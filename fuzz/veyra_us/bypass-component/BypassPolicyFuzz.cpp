// libFuzzer target: routing-policy documents as the lookup service, the cache and the additional
// lists hand them over. The text is parsed on its own, merged as two sources, and every domain
// list goes through the domain store.
#include <cstddef>
#include <cstdint>
#include <string>

#include "veyra_us/bypass-component/BypassLists.h"
#include "veyra_us/bypass-component/DomainTrie.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    veyra::MergedBypassLists lists;
    (void)veyra::ParseBypassListsJson(text, lists);

    veyra::BypassListTexts texts;
    texts.SetBypassListText(veyra::eTolkBypassList, text);
    texts.SetBypassListText(veyra::eAdditionalBypassList, text);
    veyra::MergedBypassLists merged;
    std::string properties;
    texts.GetMergedBypassListsFromJson(merged, properties);

    veyra::DomainTrie trie;
    for (const auto* list : {&merged.bypassDomains, &merged.tunnelDomains, &merged.interceptDomains}) {
        if (!*list) continue;
        for (const std::string& domain : **list) trie.Insert(domain);
        for (const std::string& domain : **list) {
            if (!trie.Find(domain)) __builtin_trap();
            (void)trie.Find("x." + domain);
        }
    }
    return 0;
}
