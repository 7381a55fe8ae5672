/*
 * Connects each kind value with the function that builds its source or destination, by filling two
 * separate tables through the register calls. The constructors are handed over as function values
 * and none runs here, so registration needs no task. Later the road can look up a task's two ends
 * independently and call what it finds.
 */
#include "mig_worker/kinds.h"

#include "mig_worker/destinations/fs_destination.h"
#include "mig_worker/destinations/ruk_destination.h"
#include "mig_worker/destinations/vorda_destination.h"
#include "mig_worker/sources/cos_source.h"
#include "mig_worker/sources/fds_source.h"
#include "mig_worker/sources/fs_source.h"
#include "mig_worker/sources/http_source.h"
#include "mig_worker/sources/kodo_source.h"
#include "mig_worker/sources/ks3_source.h"
#include "mig_worker/sources/obs_source.h"
#include "mig_worker/sources/oss_source.h"
#include "mig_worker/sources/ruk_source.h"
#include "mig_worker/sources/s3_source.h"
#include "mig_worker/sources/tavorix_source.h"
#include "mig_worker/sources/tos_source.h"
#include "mig_worker/sources/vorda_source.h"
#include "mig_worker/task.h"

namespace tarnwell::mig_worker {

// Each source kind enters its constructor under its SourceKind and each destination kind under
// its DestinationKind, here in one place, so the entry needs to know none of them.
void RegisterKinds() {
  using common::DestinationKind;
  using common::SourceKind;
  // Source and destination are entered separately, so a kind entered on one side gains nothing on
  // the other. Of the kinds here, RUK, the file system and VORDA have both entries; the rest can
  // only be copied from.
  RegisterDataDestination(DestinationKind::kRUK, NewRUKDataDestination);
  RegisterDataSource(SourceKind::kRUK, NewRukDataSource);
  // A share has its own constructor and is a source only.
  RegisterDataSource(SourceKind::kRUKShare, NewRukShareDataSource);
  RegisterDataSource(SourceKind::kCOS, NewCosDataSource);
  RegisterDataSource(SourceKind::kS3, NewS3DataSource);  // S3, S3COMPATIBLE
  RegisterDataSource(SourceKind::kKS3, NewKs3DataSource);
  // A destination constructor returns a destination or an error; unlike a source's SourceBuild,
  // its result has no way to ask for a skip.
  RegisterDataDestination(DestinationKind::kFileSystem, NewFSDataDestination);
  RegisterDataSource(SourceKind::kFileSystem, NewFSDataSource);
  RegisterDataSource(SourceKind::kHTTP, NewHTTPDataSource);
  RegisterDataSource(SourceKind::kVORDA, NewVORDADataSource);
  RegisterDataDestination(DestinationKind::kVORDA, NewVORDADataDestination);
  RegisterDataSource(SourceKind::kTAVORIX, NewTAVORIXDataSource);
  // Separate from kTAVORIX, with its own constructor, though both come from one header.
  RegisterDataSource(SourceKind::kTAVORIXHDFS, NewTAVORIXHDFSDataSource);
  RegisterDataSource(SourceKind::kOSS, NewOssDataSource);
  RegisterDataSource(SourceKind::kOBS, NewObsDataSource);
  RegisterDataSource(SourceKind::kTOS, NewTosDataSource);
  RegisterDataSource(SourceKind::kFDS, NewFdsDataSource);
  RegisterDataSource(SourceKind::kKODO, NewKodoDataSource);
}

}  // namespace tarnwell::mig_worker
