// Set-up shared by every fuzz target, run once before the first input (by libFuzzer and by the
// corpus replay alike): tracing is switched on, as in the lab and on support machines, with every
// trace line formatted in full and then dropped, so the trace formatting on the parsers' paths is
// fuzzed with them. In the libFuzzer build the target's largest input (VEYRA_FUZZ_MAX_LEN, what its
// parser accepts) is passed as -max_len unless the command line gives one.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "logging/TraceLog.h"
#include "syslog/SystemLog.h"

namespace {

class NullTraceSink : public veyra::platform::SystemLog {
public:
    bool DefaultTypeEnabled() const override { return true; }
    void WriteTraceLine(const char* levelName, const char* file, const char* function, int line,
                        const char* message) override {
        const std::string text = veyra::platform::FormatTraceLine(levelName, file, function, line, message);
        m_bytes.fetch_add(text.size(), std::memory_order_relaxed);
    }

private:
    std::atomic<size_t> m_bytes{0};
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Never destroyed: threads of a target may still trace while the process exits.
    static NullTraceSink* const sink = new NullTraceSink;
    veyra::logging::SetTraceSink(sink);
    veyra::logging::TraceEnabled().store(true);
#if defined(VEYRA_FUZZ_LIBFUZZER) && defined(VEYRA_FUZZ_MAX_LEN)
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp((*argv)[i], "-max_len=", 9) == 0) return 0;
    }
    static std::string flag = "-max_len=" + std::to_string(VEYRA_FUZZ_MAX_LEN);
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    // libFuzzer's own flags come before the corpus directories, which it takes in any position.
    args.insert(args.begin() + 1, flag.data());
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
#else
    (void)argc;
    (void)argv;
#endif
    return 0;
}
