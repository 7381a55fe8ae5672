// What the two file uploads (UploadSuperFile, ParallelUpload) share: the parts of an open file
// sent on the part runner, with the whole-file CRC-32 fed in part order on the dispatcher and a
// CRC-32 of each part. Internal to the ruk package.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/io.h"
#include "services/ruk/api/multipart.h"
#include "services/ruk/parallel.h"

namespace tarnwell::ruk {
class Client;
}

namespace tarnwell::ruk::internal {

struct UploadedFileParts {
  std::vector<api::UploadInfoType> parts;  // entry k-1 holds part k
  bool crcValid = false;                   // every byte of the file went into crc32
  std::string crc32;                       // the whole file's CRC-32 as unsigned decimal text
};

enum class UploadForm {
  kSuperFile,  // a DEBUG line per collected part; no line for a failed part
  kParallel,   // "upload part fail,err:%v" for a failed part
};

// The part threads use a snapshot of the client's core and their own per-call context, so they
// outlive the call without touching the Client.
Result<UploadedFileParts> UploadFileParts(Client& client, std::shared_ptr<io::File> file,
                                          const PartPlan& plan, const std::string& bucket,
                                          const std::string& object, const std::string& uploadId,
                                          int64_t maxParallel, UploadForm form);

// The settings every parallel transfer needs: a client error before anything is sent or opened.
Error CheckMaxParallel(int64_t maxParallel);
Error CheckMultipartSize(int64_t multipartSize);

}  // namespace tarnwell::ruk::internal
