// The preferences file as read and written back by a commit: any bytes are either refused or give
// a dictionary whose XML form reads back as a dictionary again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "util/preferences_us/PlistFile.h"

using veyra::util::plistfile::FileState;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto loaded = veyra::util::plistfile::ParseDictionary(reinterpret_cast<const char*>(data), size);
    if (loaded.state != FileState::eLoaded) {
        if (loaded.dictionary || loaded.problem.empty()) std::abort();
        return 0;
    }
    if (!loaded.dictionary || plist_get_node_type(loaded.dictionary.get()) != PLIST_DICT) std::abort();
    // What Commit does with the dictionary it read.
    plist_dict_set_item(loaded.dictionary.get(), "FuzzKey", plist_new_string("value"));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(loaded.dictionary.get(), &xml, &length);
    if (!xml) std::abort();
    auto again = veyra::util::plistfile::ParseDictionary(xml, length);
    plist_to_xml_free(xml);
    if (again.state != FileState::eLoaded) std::abort();
    return 0;
}
