// Lookups per second in a domain store of 100,000 domains, against a std::unordered_set walk over
// the name's parent domains (the obvious alternative) on the same names.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "veyra_us/bypass-component/DomainTrie.h"

namespace {

constexpr int kDomains = 100000;

std::string DomainName(int i) {
    return "host" + std::to_string(i) + ".zone" + std::to_string(i % 997) + (i % 3 == 0 ? ".com" : ".net");
}

// Half the names lie below a stored domain, half are not covered.
std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (int i = 0; i < 4096; ++i) {
        const int n = (i * 7919) % kDomains;
        names.push_back(i % 2 == 0 ? "www." + DomainName(n) : "www.other" + std::to_string(n) + ".org");
    }
    return names;
}

void BM_DomainTrieFind(benchmark::State& state) {
    veyra::DomainTrie trie;
    for (int i = 0; i < kDomains; ++i) trie.Insert(DomainName(i));
    const std::vector<std::string> names = Names();
    size_t index = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(trie.Find(names[index++ & 4095]));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DomainTrieFind);

void BM_HashSetParentWalk(benchmark::State& state) {
    std::unordered_set<std::string> set;
    for (int i = 0; i < kDomains; ++i) set.insert(DomainName(i));
    const std::vector<std::string> names = Names();
    size_t index = 0;
    for (auto _ : state) {
        std::string_view name = names[index++ & 4095];
        bool found = false;
        for (;;) {
            if (set.count(std::string(name)) != 0) {
                found = true;
                break;
            }
            const size_t dot = name.find('.');
            if (dot == std::string_view::npos) break;
            name.remove_prefix(dot + 1);
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashSetParentWalk);

}  // namespace

BENCHMARK_MAIN();
