// Peak memory of hostile replies: each reply is just under its byte bound and names as many
// empty records as fit ("[{},{},...]"), or holds one text as long as fits. Every case runs in a
// child process that reads the reply through the bounded whole-body read (the text produced as it
// is read, so no second copy exists) and decodes it as the call path does; reported is the
// child's peak resident memory above what it had before the read, next to the reference: the
// reply's byte bound, which the text alone must take. "ratio" is the peak over the bound.
// Memory, not time: the figures do not depend on the machine's speed.
// Run: build/bench/reply_memory_bench/reply_memory_bench [name filter]
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/control_records.h"
#include "base/io.h"
#include "jex/response.h"
#include "services/ruk/api/bucket_json.h"
#include "services/ruk/api/multipart.h"
#include "vendor_clients/common/document.h"

namespace {

using namespace tarnwell;

// prefix, then item repeated (comma-separated) while it fits under bound, then suffix; produced
// as it is read.
class HostileReader : public io::Reader {
 public:
  HostileReader(std::string prefix, std::string item, std::string suffix, size_t bound)
      : prefix_(std::move(prefix)), item_("," + std::move(item)), suffix_(std::move(suffix)) {
    // The first item goes without its comma.
    items_ = (bound - 1 - prefix_.size() - suffix_.size() + 1) / item_.size();
  }
  Result<size_t> Read(char* buf, size_t n) override {
    size_t done = 0;
    while (done < n) {
      if (part_.empty() || at_ == part_.size()) {
        if (!next()) break;
      }
      size_t k = std::min(n - done, part_.size() - at_);
      std::memcpy(buf + done, part_.data() + at_, k);
      at_ += k;
      done += k;
    }
    if (done == 0) return {0, io::EOF_};
    return {done, {}};
  }

 private:
  bool next() {
    if (stage_ == 2) return false;
    at_ = 0;
    if (stage_ == 0) {
      part_ = prefix_;
      stage_ = 1;
      return true;
    }
    if (stage_ == 1 && emitted_ < items_) {
      // Items go out a thousand at a time.
      size_t k = std::min<size_t>(1000, items_ - emitted_);
      part_.clear();
      for (size_t i = 0; i < k; ++i) {
        if (emitted_ + i == 0) {
          part_.append(item_, 1);
        } else {
          part_ += item_;
        }
      }
      emitted_ += k;
      return true;
    }
    if (stage_ == 1) {
      part_ = suffix_;
      stage_ = 2;
      return true;
    }
    return false;
  }
  std::string prefix_, item_, suffix_, part_;
  size_t items_ = 0, emitted_ = 0, at_ = 0;
  int stage_ = 0;
};

long statusKb(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, key, n) == 0) kb = std::atol(line + n);
  }
  std::fclose(f);
  return kb;
}

struct Case {
  const char* name;
  std::string prefix, item, suffix;
  int64_t bound;
  // Decodes the text; gives the error text ("" when taken).
  std::function<std::string(std::string_view)> decode;
};

template <class R>
std::function<std::string(std::string_view)> control() {
  return [](std::string_view text) {
    R r;
    Error err = agent::DecodeReply(text, &r);
    return err ? err.Text() : std::string();
  };
}

// Runs one case in a child; the child writes "<peak kB above start> <error>" into a pipe.
void run(const Case& c) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The start: what the process holds before it reads. VmHWM is reset to it.
    FILE* clear = std::fopen("/proc/self/clear_refs", "w");
    if (clear) {
      std::fputs("5", clear);
      std::fclose(clear);
    }
    long start = statusKb("VmRSS:");
    HostileReader body(c.prefix, c.item, c.suffix, static_cast<size_t>(c.bound));
    auto [text, rerr] = io::ReadAllLimit(body, c.bound, "reply");
    std::string err = rerr ? rerr.Text() : c.decode ? c.decode(text) : std::string();
    long peak = statusKb("VmHWM:");
    std::string out = std::to_string(peak - start) + " " + std::to_string(text.size()) + " " + err;
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  long kb = std::atol(got.c_str());
  size_t sp = got.find(' ');
  size_t sp2 = got.find(' ', sp + 1);
  long bytes = std::atol(got.c_str() + sp + 1);
  std::string err = sp2 == std::string::npos ? "" : got.substr(sp2 + 1);
  double mib = static_cast<double>(kb) / 1024.0;
  double bound = static_cast<double>(c.bound) / (1 << 20);
  // The records the reply held: the items between prefix and suffix, one comma apart.
  const long used = bytes - static_cast<long>(c.prefix.size() + c.suffix.size()) + 1;
  const long items = used > 0 ? used / static_cast<long>(c.item.size() + 1) : 0;
  std::printf("%-44s %9.1f MiB  %6.1f MiB  %6.2f  %8ld  %7ld  %s\n", c.name, mib, bound,
              mib / bound, bytes, items, err.empty() ? "taken" : err.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const int64_t reply = jex::kMaxJsonReplyBytes;
  const int64_t doc = vendor_clients::common::kMaxDocumentSize;
  const std::string ok = R"({"statusCode":1,"message":"","result":[)";
  // A paused migration task as our test server writes it, with empty keys (the most tasks a reply
  // holds), and with four keys of a 4096-bit deployment key and a 2 KB session token.
  auto paused = [](size_t key_chars, size_t token_chars) {
    const std::string key(key_chars, 'A');
    return nlohmann::json{{"DstAkEncrypt", key},
                          {"DstSkEncrypt", key},
                          {"SrcAkEncrypt", key},
                          {"SrcSkEncrypt", key},
                          {"dailyEndTime", 1440},
                          {"dailyStartTime", 0},
                          {"dispatchDone", false},
                          {"dstBucket", "paused-dst"},
                          {"dstDataProvider", "RUK"},
                          {"dstSessionToken", std::string(token_chars, 'T')},
                          {"failedCount", 0},
                          {"fileSystemListDone", 0},
                          {"finishedCount", 0},
                          {"listFileSliceIndex", 0},
                          {"listFileSliceName", ""},
                          {"listFileSliceUrl", ""},
                          {"migrationDone", 0},
                          {"name", "f0000001"},
                          {"offset", 0},
                          {"runningStatus", 3},
                          {"srcBucket", "paused-src"},
                          {"srcProvider", "RUK"},
                          {"strategy", 0},
                          {"taskId", "f0000001"},
                          {"totalBytes", 0},
                          {"totalCount", 0}}
        .dump();
  };
  // A migration task written with every key the agent reads, with values of common lengths and
  // the four keys under a 1024-bit deployment key (172 Base64 characters each, the shortest a
  // deployment has); with the slice's presigned link of a running task, or without (a paused one).
  auto full = [](bool link) {
    const std::string key(172, 'A');
    const std::string id = "3f2b6c1e-8d4a-4b7e-9a1c-2e5f7d9b0c4a";
    const std::string url =
        link ? "https://control-files.example.com/objectlist/" + id + "/" + id +
                   "_0?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAEXAMPLE%2F20261218%2F"
                   "region%2Fs3%2Faws4_request&X-Amz-Date=20261218T000000Z&X-Amz-Expires=3600&X-"
                   "Amz-SignedHeaders=host&X-Amz-Signature=" +
                   std::string(64, '0')
             : "";
    return nlohmann::json{{"name", "photos-archive-to-ruk"},
                          {"taskId", id},
                          {"runningStatus", link ? 2 : 3},
                          {"migrationDone", 0},
                          {"strategy", 0},
                          {"SrcAkEncrypt", key},
                          {"SrcSkEncrypt", key},
                          {"srcProvider", "S3"},
                          {"srcBucket", "photos-archive-2026"},
                          {"srcPrefix", "camera/2026/"},
                          {"srcEndpoint", "https://s3.eu-west-1.example.com"},
                          {"srcRegion", "eu-west-1"},
                          {"urlList", ""},
                          {"DstAkEncrypt", key},
                          {"DstSkEncrypt", key},
                          {"dstSessionToken", ""},
                          {"dstBucket", "photos-archive"},
                          {"dstPrefix", "migrated/"},
                          {"dstEndpoint", "https://ruk.region-1.example.com"},
                          {"dstDataProvider", "RUK"},
                          {"dstRegion", "region-1"},
                          {"dstAcl", "private"},
                          {"dstStorageClass", "STANDARD"},
                          {"dstBucketStorageClass", "STANDARD"},
                          {"totalCount", 125000},
                          {"totalBytes", 52428800000},
                          {"totalFinishedBytes", 0},
                          {"realFinishedBytes", 0},
                          {"finishedCount", 0},
                          {"failedCount", 0},
                          {"totalValidationFinishedCount", 0},
                          {"totalValidationFinishedBytes", 0},
                          {"totalValidationFailedCount", 0},
                          {"listFileSliceUrl", url},
                          {"listFileSliceName", id + "_0"},
                          {"listFileSliceIndex", 0},
                          {"offset", 0},
                          {"dispatchDone", false},
                          {"dailyStartTime", 0},
                          {"dailyEndTime", 1440},
                          {"keepPath", 1},
                          {"fileSystemListDone", 0},
                          {"srcObjectStartTime", 0},
                          {"srcObjectEndTime", 0},
                          {"notIncludeConfig", ""},
                          {"enableCRC64ECMAValidation", true},
                          {"enableMD5Validation", false}}
        .dump();
  };
  std::vector<Case> cases = {
      {"reference: the text alone (read, not decoded)", ok, "{}", "]}", reply, nullptr},
      {"control: task list, empty tasks", ok, "{}", "]}", reply,
       control<agent::AgentListTaskResBody>()},
      {"control: sign-in, empty tasks", ok, "{}", R"(],"agentToken":"t"})", reply,
       control<agent::AgentInitResBody>()},
      {"control: sign-in, 33,000 paused tasks", ok, paused(0, 0), R"(],"agentToken":"t"})", reply,
       control<agent::AgentInitResBody>()},
      {"control: sign-in, 3,000 with 4096-bit keys", ok, paused(684, 2048),
       R"(],"agentToken":"t"})", reply, control<agent::AgentInitResBody>()},
      {"control: sign-in, full tasks, 1024-bit keys", ok, full(false), R"(],"agentToken":"t"})",
       reply, control<agent::AgentInitResBody>()},
      {"control: sign-in, the same with slice links", ok, full(true), R"(],"agentToken":"t"})",
       reply, control<agent::AgentInitResBody>()},
      {"control: update, empty items", ok, "{}", "]}", reply, control<agent::AgentUpdateResBody>()},
      {"control: listing notification, empty items",
       R"({"statusCode":1,"message":"","fetchStatus":[)", "{}", "]}", reply,
       control<agent::AgentFileSystemNotifyResBody>()},
      {"control: upload credentials, one long text", R"({"statusCode":1,"message":")", "m", "\"}",
       reply, control<agent::AgentGetUploadSTSRes>()},
      {"store: object listing, empty entries", R"({"name":"b","contents":[)", "{}", "]}", reply,
       [](std::string_view text) {
         ruk::api::ListObjectsResult r;
         Error err = ruk::api::DecodeJson(text, &r);
         return err ? err.Text() : std::string();
       }},
      {"store: part listing, empty parts", R"({"bucket":"b","parts":[)", "{}", "]}", reply,
       [](std::string_view text) {
         ruk::api::ListPartsResult r;
         Error err = ruk::api::DecodeReply(text, &r);
         return err ? err.Text() : std::string();
       }},
      {"vendor: JSON document, empty objects", "[", "{}", "]", doc,
       [](std::string_view text) {
         auto j = vendor_clients::common::ParseJsonDocument(text);
         return j.is_discarded() ? std::string("refused (not a document)") : std::string();
       }},
      {"vendor: the same, tree parsed unbounded", "[", "{}", "]", doc,
       [](std::string_view text) {
         auto j = nlohmann::json::parse(text, nullptr, false);
         return j.is_discarded() ? std::string("not JSON") : std::string();
       }},
  };
  std::printf("%-44s %13s  %10s  %6s  %8s  %7s  %s\n", "reply", "peak", "bound", "ratio", "bytes",
              "items", "result");
  for (const Case& c : cases) {
    if (std::string(c.name).find(only) != std::string::npos) run(c);
  }
  return 0;
}
