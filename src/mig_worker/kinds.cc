#include "mig_worker/kinds.h"

#include "mig_worker/ruk_destination.h"
#include "mig_worker/ruk_source.h"
#include "mig_worker/task.h"
#include "mig_worker/vorda_destination.h"

namespace tarnwell::mig_worker {

// Each source kind enters its constructor under its SrcType code and each destination kind under
// its DstType code, here in one place, so the entry needs to know none of them.
void RegisterKinds() {
  RegisterDataDestination(0, NewRUKDataDestination);    // RUK
  RegisterDataDestination(2, NewVORDADataDestination);  // VORDA
  RegisterDataSource(8, NewRukDataSource);              // RUK
  RegisterDataSource(11, NewRukShareDataSource);        // RUKSHARE
}

}  // namespace tarnwell::mig_worker
