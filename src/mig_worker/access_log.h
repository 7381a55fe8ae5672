// The access line: one line per transfer task, written at info level to the worker's
// AccessLogger (which puts "[NOTICE]", the date and the time in front). Texts in the line come
// from outside (object names, endpoints, error texts), so control characters in them are escaped
// and a line feed in an object name cannot start a forged line of its own.
// Pure functions; printAccessLog may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "common/task_records.h"
#include "mig_worker/codes.h"

namespace tarnwell::mig_worker {

// What one access line says, in the order of the line.
struct AccessLineFields {
  std::string RequestID;
  uint32_t LogID = 0;
  std::string MigTaskInfoID;
  int32_t SrcType = 0;
  int32_t DstType = 0;
  WorkerErrorCodeType Code = 0;
  int64_t CostTimeMs = 0;
  int64_t ObjectSize = 0;
  std::string SrcBucketName;
  std::string SrcObjectName;
  std::string SrcEndpoint;
  std::string SrcRegion;
  std::string SrcStorageClass;
  std::string DstBucketName;
  std::string DstObjectName;
  std::string DstPrefix;
  std::string DstEndpoint;
  std::string DstStorageClass;
  std::string DstACL;
  int32_t Strategy = 0;
  int64_t EncryptionType = 0;
  bool Skipped = false;
  std::string ErrMsg;
};

// The line's text (without the logger's prefix and line end).
std::string accessLine(const AccessLineFields& f);

// A field's text with backslash, C0 controls and DEL written as escapes (\n, \r, \t, \\, \xHH),
// so the line stays one line and can be read back exactly.
std::string escapeField(std::string_view text);

// Writes the line through AccessLogger.
void writeAccessLine(const AccessLineFields& f);

// The fields of a task's line: the record as the task left it, its result and error information
// ("success", "skipped", "ak/sk decrypt failed" or an error's text).
AccessLineFields accessFieldsOf(uint32_t logid, const common::TaskInfo& task,
                                WorkerErrorCodeType code, int64_t costTimeMs,
                                const std::string& errInfo, bool skipped);

// Writes the access line of a task that started at `start` (the start of doTask); the cost is
// the whole milliseconds from then to now.
void printAccessLog(uint32_t logid, const common::TaskInfo& task, WorkerErrorCodeType code,
                    std::chrono::steady_clock::time_point start, const std::string& errInfo,
                    bool skipped, const Clock& clock = RealClock());

}  // namespace tarnwell::mig_worker
