// The source and destination kinds the worker is built with, entered into the road's kind tables
// (RegisterDataSource / RegisterDataDestination) once at start-up, before the first task. A kind
// without an entry fails its tasks with "taskType: %d not support" or "dstType: %d not support".
// Call RegisterKinds from one thread before the worker starts; the tables are then only read.
#pragma once

namespace tarnwell::mig_worker {

void RegisterKinds();

}  // namespace tarnwell::mig_worker
