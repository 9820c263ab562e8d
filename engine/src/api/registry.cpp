#include "base/family.h"

#include <cstring>

namespace transcribe {
namespace {

#define TRANSCRIBE_TABLE_ENTRY(ns, arch_name) &ns::arch,
constexpr const ArchOps * kRegistry[] = {TRANSCRIBE_FAMILIES(TRANSCRIBE_TABLE_ENTRY)};
#undef TRANSCRIBE_TABLE_ENTRY

#define TRANSCRIBE_NAME_ENTRY(ns, arch_name) arch_name,
// The names are fixed here, not taken from the tables, so the lookup order
// holds whatever a family's table says.
constexpr const char * kNames[] = {TRANSCRIBE_FAMILIES(TRANSCRIBE_NAME_ENTRY)};
#undef TRANSCRIBE_NAME_ENTRY

}  // namespace

const ArchOps * find_arch(const char * architecture) {
    if (architecture == nullptr) return nullptr;
    for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
        if (std::strcmp(architecture, kNames[i]) == 0) return kRegistry[i];
    }
    return nullptr;
}

}  // namespace transcribe
