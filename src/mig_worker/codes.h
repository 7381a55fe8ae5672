// The worker's result codes (`WorkerErrorCodeType`) with their name table `WorkerErrorsMap`, the
// reverse tables of source kinds, destination kinds and overwrite strategies, and the task-type
// text built from them. Every table is a compile-time constant, so it exists before any code runs
// and any thread may read it without a lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/code_tables.h"

namespace tarnwell::mig_worker {

using WorkerErrorCodeType = int32_t;

inline constexpr WorkerErrorCodeType RUK_OK = 1;
inline constexpr WorkerErrorCodeType RUK_PUT_OBJECT_ERROR = 2;
inline constexpr WorkerErrorCodeType RUK_NEW_BODY_STREAM_ERROR = 3;
inline constexpr WorkerErrorCodeType RUK_INIT_MULTIPART_UPLOAD_ERROR = 4;
inline constexpr WorkerErrorCodeType RUK_MULTIPART_UPLOAD_ERROR = 5;
inline constexpr WorkerErrorCodeType RUK_COMPLETE_MULTIPART_UPLOAD_ERROR = 6;
inline constexpr WorkerErrorCodeType MAXIMUM_PART_LIMIT_EXCEEDED = 7;
inline constexpr WorkerErrorCodeType GET_OBJECT_META_ERROR = 8;
inline constexpr WorkerErrorCodeType GET_OBJECT_LASTMODIFIED_ERROR = 9;
inline constexpr WorkerErrorCodeType GET_OBJECT_ERROR = 10;
inline constexpr WorkerErrorCodeType INIT_TASK_INSTANCE_ERROR = 11;
inline constexpr WorkerErrorCodeType DESTINATION_STORAGE_CLASS_ERROR = 12;
inline constexpr WorkerErrorCodeType CONTENT_LENGTH_NOT_EQUAL = 13;
inline constexpr WorkerErrorCodeType GET_DST_OBJECT_LASTMODIFIED_ERROR = 14;
inline constexpr WorkerErrorCodeType NOT_SUPPORT_UPLOAD_TYPE_ERROR = 15;
inline constexpr WorkerErrorCodeType OBJECT_SIZE_OUT_OF_RANGE = 16;
inline constexpr WorkerErrorCodeType RUK_CHECK_OBJECT_ERROR = 17;
inline constexpr WorkerErrorCodeType RUK_PUT_ACL_ERROR = 18;
// Codes 19 to 23 have no name in the table (it gives the empty text for them); these constants
// only spare their users the bare numbers.
inline constexpr WorkerErrorCodeType codeResendToTaskService = 19;  // source object being restored
inline constexpr WorkerErrorCodeType codeDstObjectMissing = 20;     // written object not found
inline constexpr WorkerErrorCodeType codeDstSizeMismatch = 21;      // written size differs
inline constexpr WorkerErrorCodeType codeCRC64Mismatch = 22;        // CRC-64 missing or different
inline constexpr WorkerErrorCodeType codeMD5Mismatch = 23;          // MD5 missing or different
inline constexpr WorkerErrorCodeType DEST_GET_SOURCE_ERROR = 24;
inline constexpr WorkerErrorCodeType DEST_PREPARE_ERROR = 25;
inline constexpr WorkerErrorCodeType DEST_INIT_UPLOAD_ERROR = 26;
inline constexpr WorkerErrorCodeType DEST_SINGLE_UPLOAD_ERROR = 27;
inline constexpr WorkerErrorCodeType DEST_UPLOAD_PART_ERROR = 28;
inline constexpr WorkerErrorCodeType DEST_COMPLETE_UPLOAD_ERROR = 29;

namespace internal {
inline constexpr common::CodeToName::Entry kWorkerErrors[] = {
    {RUK_OK, "RUK_OK"},
    {RUK_PUT_OBJECT_ERROR, "RUK_PUT_OBJECT_ERROR"},
    {RUK_NEW_BODY_STREAM_ERROR, "RUK_NEW_BODY_STREAM_ERROR"},
    {RUK_INIT_MULTIPART_UPLOAD_ERROR, "RUK_INIT_MULTIPART_UPLOAD_ERROR"},
    {RUK_MULTIPART_UPLOAD_ERROR, "RUK_MULTIPART_UPLOAD_ERROR"},
    {RUK_COMPLETE_MULTIPART_UPLOAD_ERROR, "RUK_COMPLETE_MULTIPART_UPLOAD_ERROR"},
    {MAXIMUM_PART_LIMIT_EXCEEDED, "MAXIMUM_PART_LIMIT_EXCEEDED"},
    {GET_OBJECT_META_ERROR, "GET_OBJECT_META_ERROR"},
    {GET_OBJECT_LASTMODIFIED_ERROR, "GET_OBJECT_LASTMODIFIED_ERROR"},
    {GET_OBJECT_ERROR, "GET_OBJECT_ERROR"},
    {INIT_TASK_INSTANCE_ERROR, "INIT_TASK_INSTANCE_ERROR"},
    {DESTINATION_STORAGE_CLASS_ERROR, "DESTINATION_STORAGE_CLASS_ERROR"},
    {CONTENT_LENGTH_NOT_EQUAL, "CONTENT_LENGTH_NOT_EQUAL"},
    {GET_DST_OBJECT_LASTMODIFIED_ERROR, "GET_DST_OBJECT_LASTMODIFIED_ERROR"},
    {NOT_SUPPORT_UPLOAD_TYPE_ERROR, "NOT_SUPPORT_UPLOAD_TYPE_ERROR"},
    {OBJECT_SIZE_OUT_OF_RANGE, "OBJECT_SIZE_OUT_OF_RANGE"},
    {RUK_CHECK_OBJECT_ERROR, "RUK_CHECK_OBJECT_ERROR"},
    {RUK_PUT_ACL_ERROR, "RUK_PUT_ACL_ERROR"},
    {DEST_GET_SOURCE_ERROR, "DEST_GET_SOURCE_ERROR"},
    {DEST_PREPARE_ERROR, "DEST_PREPARE_ERROR"},
    {DEST_INIT_UPLOAD_ERROR, "DEST_INIT_UPLOAD_ERROR"},
    {DEST_SINGLE_UPLOAD_ERROR, "DEST_SINGLE_UPLOAD_ERROR"},
    {DEST_UPLOAD_PART_ERROR, "DEST_UPLOAD_PART_ERROR"},
    {DEST_COMPLETE_UPLOAD_ERROR, "DEST_COMPLETE_UPLOAD_ERROR"},
};
inline constexpr common::CodeToName::Entry kSrcTypes[] = {
    {1, "COS"},         {2, "OSS"},      {3, "OBS"},          {4, "KODO"},
    {5, "FDS"},         {6, "S3"},       {7, "KS3"},          {8, "RUK"},
    {9, "HTTP"},        {10, "TOS"},     {11, "RUKSHARE"},    {12, "VORDA"},
    {13, "FILESYSTEM"}, {16, "TAVORIX"}, {17, "TAVORIXHDFS"}, {19, "MOCK"},
};
inline constexpr common::CodeToName::Entry kDstTypes[] = {
    {0, "RUK"}, {1, "FILESYSTEM"}, {2, "VORDA"}};
inline constexpr common::CodeToName::Entry kStrategyTypes[] = {
    {0, "FORCE_OVERWRITE"}, {1, "KEEP_DESTINATION"}, {2, "KEEP_NEWER"}};
}  // namespace internal

// Result code to its name; the empty text for 19 to 23 and any other unnamed code.
inline constexpr common::CodeToName WorkerErrorsMap{internal::kWorkerErrors};
// Source kind to its name (the reverse of the agent's SrcCloudType; "S3COMPATIBLE" has none).
inline constexpr common::CodeToName SrcTypeMap{internal::kSrcTypes};
inline constexpr common::CodeToName DstTypeMap{internal::kDstTypes};
inline constexpr common::CodeToName StrategyTypeMap{internal::kStrategyTypes};

// "MIGRATE_FROM_<source>_TO_<destination>", "UNKNOWN" for a kind without a name.
std::string TaskTypeString(int32_t srcType, int32_t dstType);

// The code the completion report carries: 0 for RUK_OK, the code itself otherwise.
constexpr int32_t sentCode(WorkerErrorCodeType code) { return code == RUK_OK ? 0 : code; }

}  // namespace tarnwell::mig_worker
