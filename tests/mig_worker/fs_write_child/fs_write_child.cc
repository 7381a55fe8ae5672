// fs_write_child <unnamed|named> <DstPrefix> <object path> <size> <threshold>
//
// Writes <size> bytes to <object path> through the FILESYSTEM destination (chunked when <size> is
// above <threshold>, 3 threads of 300-byte parts), from a source whose every body delivers its
// first half and then stops. Once some body has handed over its first half and asked for more
// (so those bytes are in the temporary file), "ready" goes to standard output and the write waits
// for ever: the test kills it there. "named" runs the form without unnamed temporary files.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/io.h"
#include "common/task_records.h"
#include "mig_worker/configure.h"
#include "mig_worker/contracts.h"
#include "mig_worker/destinations/fs_destination.h"
#include "mig_worker/static_var.h"

namespace tarnwell::mig_worker {
namespace {

std::atomic<bool> announced{false};

class HalfThenWait : public io::ReadCloser {
 public:
  explicit HalfThenWait(int64_t n) : left_(n / 2 + (n % 2)) {}
  Result<size_t> Read(char* p, size_t n) override {
    if (left_ == 0) {
      if (!announced.exchange(true)) {
        (void)!::write(1, "ready\n", 6);
      }
      for (;;) ::pause();
    }
    const size_t k = std::min<size_t>(n, static_cast<size_t>(left_));
    std::fill_n(p, k, 'x');
    left_ -= static_cast<int64_t>(k);
    return {k, {}};
  }
  Error Close() override { return {}; }

 private:
  int64_t left_;
};

class StallingSource : public DataSource {
 public:
  explicit StallingSource(int64_t size) {
    args_ = std::make_shared<ruk::api::PutObjectArgs>();
    args_->ContentLength = size;
  }
  Result<StreamBody> getBodyStream(const PartInfo& part) override {
    return {{std::make_shared<HalfThenWait>(part.ContentLength), part.ContentLength}, {}};
  }
  std::string getLastModified() override { return "Mon, 02 Jan 2006 15:04:05 GMT"; }
  SourceMeta getMeta() override { return {"unknown", args_}; }
  std::shared_ptr<ruk::api::PutObjectArgs> args_;
};

int run(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: fs_write_child <unnamed|named> <prefix> <path> <size> <threshold>\n");
    return 2;
  }
  FSDataDestination::UseUnnamedTemp(std::string(argv[1]) != "named");
  MultipartUploadThreshold = std::atoll(argv[5]);
  BlockSize = 300;
  MultiMaxConcurrency = 3;
  Cfg.Worker.MemUsedThreshHold = 0;  // no wait for memory before a chunk
  common::TaskInfo task;
  task.DstType = 1;
  task.DstPrefix = argv[2];
  auto [dest, err] = NewFSDataDestination(task, 1);
  if (err) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  StallingSource source(std::atoll(argv[4]));
  Error perr = dest->PutObject(source, argv[3], *source.args_, PutOptions{});
  std::fprintf(stderr, "the write ended: %s\n", perr ? perr.Text().c_str() : "success");
  return 1;
}

}  // namespace
}  // namespace tarnwell::mig_worker

int main(int argc, char** argv) { return tarnwell::mig_worker::run(argc, argv); }
