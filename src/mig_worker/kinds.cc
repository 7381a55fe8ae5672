#include "mig_worker/kinds.h"

#include "mig_worker/task.h"

namespace tarnwell::mig_worker {

// Each source kind enters its constructor under its SrcType code and each destination kind under
// its DstType code, here in one place, so the entry needs to know none of them.
void RegisterKinds() {}

}  // namespace tarnwell::mig_worker
