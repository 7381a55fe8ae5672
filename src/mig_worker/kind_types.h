// What the road's kind tables hold: the constructor of each source kind and of each destination
// kind, and what a source constructor gives back. Below the road, so that the kinds (sources/,
// destinations/) name their constructors without seeing the road that calls them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/error_value.h"
#include "common/task_records.h"
#include "mig_worker/contracts.h"

namespace tarnwell::mig_worker {

// What a source constructor gives: the source, or an error; the TAVORIX kinds may also ask for
// the task to end as skipped, with or without an error.
struct SourceBuild {
  std::unique_ptr<DataSource> Source;
  bool Skip = false;
  Error Err;
};
using DataSourceConstructor = std::function<SourceBuild(common::TaskInfo& task, uint32_t logid)>;
using DataDestinationConstructor =
    std::function<Result<std::unique_ptr<DataDestination>>(common::TaskInfo& task, uint32_t logid)>;

}  // namespace tarnwell::mig_worker
