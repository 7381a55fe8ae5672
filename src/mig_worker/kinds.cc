#include "mig_worker/kinds.h"

#include "mig_worker/cos_source.h"
#include "mig_worker/fds_source.h"
#include "mig_worker/fs_destination.h"
#include "mig_worker/fs_source.h"
#include "mig_worker/http_source.h"
#include "mig_worker/kodo_source.h"
#include "mig_worker/ks3_source.h"
#include "mig_worker/obs_source.h"
#include "mig_worker/oss_source.h"
#include "mig_worker/ruk_destination.h"
#include "mig_worker/ruk_source.h"
#include "mig_worker/s3_source.h"
#include "mig_worker/task.h"
#include "mig_worker/tavorix_source.h"
#include "mig_worker/tos_source.h"
#include "mig_worker/vorda_destination.h"
#include "mig_worker/vorda_source.h"

namespace tarnwell::mig_worker {

// Each source kind enters its constructor under its SrcType code and each destination kind under
// its DstType code, here in one place, so the entry needs to know none of them.
void RegisterKinds() {
  RegisterDataDestination(0, NewRUKDataDestination);  // RUK
  RegisterDataSource(8, NewRukDataSource);            // RUK
  RegisterDataSource(11, NewRukShareDataSource);      // RUKSHARE
  RegisterDataSource(1, NewCosDataSource);            // COS
  RegisterDataSource(6, NewS3DataSource);             // S3, S3COMPATIBLE
  RegisterDataSource(7, NewKs3DataSource);            // KS3
  RegisterDataDestination(1, NewFSDataDestination);   // FILESYSTEM
  RegisterDataSource(13, NewFSDataSource);            // FILESYSTEM
  RegisterDataSource(9, NewHTTPDataSource);           // HTTP
  RegisterDataSource(12, NewVORDADataSource);         // VORDA
  RegisterDataDestination(2, NewVORDADataDestination);  // VORDA
  RegisterDataSource(16, NewTAVORIXDataSource);        // TAVORIX
  RegisterDataSource(17, NewTAVORIXHDFSDataSource);    // TAVORIXHDFS
  RegisterDataSource(2, NewOssDataSource);            // OSS
  RegisterDataSource(3, NewObsDataSource);            // OBS
  RegisterDataSource(10, NewTosDataSource);           // TOS
  RegisterDataSource(5, NewFdsDataSource);            // FDS
  RegisterDataSource(4, NewKodoDataSource);           // KODO
}

}  // namespace tarnwell::mig_worker
