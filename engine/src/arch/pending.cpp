// Families registered by name whose loaders are not built yet: loading one of
// their files answers "not implemented" with the family named in the log.
// Each family's own sources replace its line here.
#include "arch/family.h"

namespace transcribe {

#define TRANSCRIBE_PENDING(ns, arch_name) \
    namespace ns {                       \
    const ArchOps arch = {arch_name};    \
    }
#undef TRANSCRIBE_PENDING

}  // namespace transcribe
