// What the MD5 of the bytes read costs a multipart copy, on the part-thread runner as the
// destinations drive it (8 part threads, a pass and up to three retry rounds of the failed parts,
// then ReadDigests::Finish) over a scripted source that sleeps for its latency or its transfer
// time. Two cases, each run against its reference in the same run, interleaved, repeated:
//
// - uneven part latency: 400 parts of 64 KiB, each read takes 5 ms and every 40th 250 ms more;
//   MD5 on against MD5 off.
// - one cut early part: 24 parts of 1 MiB from a source of 8 MiB/s per connection; the first
//   part's first read breaks off halfway. MD5 on with the cut against MD5 on undisturbed, with
//   the source's reads and bytes counted.
//
// Prints the median wall times, the ratios and the load average. The program uses only the
// ReadDigests calls that every version has, so it builds against an older tree for a before
// figure (bench/digest_order_bench/run.sh does that).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/io.h"
#include "mig_worker/contracts.h"
#include "mig_worker/part_threads.h"
#include "mig_worker/read_digests.h"
#include "mig_worker/static_var.h"

namespace {

using namespace tarnwell;
using namespace tarnwell::mig_worker;
using Clock = std::chrono::steady_clock;

// A source whose reads take `delay(part, read number)` and then give the part's bytes in a part
// buffer, or fail when `cut` says so; it counts its reads and the bytes it gave.
class ScriptedSource : public DataSource {
 public:
  ScriptedSource(const std::string& content,
                 std::function<std::chrono::microseconds(const PartInfo&)> delay,
                 std::function<bool(const PartInfo&, int)> cut)
      : content_(content), delay_(std::move(delay)), cut_(std::move(cut)) {}

  Result<StreamBody> getBodyStream(const PartInfo& part) override {
    const int n = ++reads_;
    int first = 0;
    if (part.RangeStart == 0) first = ++firstReads_;
    auto d = delay_(part);
    if (cut_ && part.RangeStart == 0 && cut_(part, first)) {
      std::this_thread::sleep_for(d / 2);
      return {{}, errors::New("connection reset in the middle of the body")};
    }
    (void)n;
    std::this_thread::sleep_for(d);
    auto buf = takePartBuffer(static_cast<size_t>(part.ContentLength));
    std::memcpy(buf->data(), content_.data() + part.RangeStart,
                static_cast<size_t>(part.ContentLength));
    bytes_ += part.ContentLength;
    return {partBufferBody(buf, static_cast<size_t>(part.ContentLength)), Error()};
  }
  std::string getLastModified() override { return ""; }
  SourceMeta getMeta() override { return {}; }

  int Reads() const { return reads_; }
  int FirstRangeReads() const { return firstReads_; }
  int64_t Bytes() const { return bytes_; }

 private:
  const std::string& content_;
  std::function<std::chrono::microseconds(const PartInfo&)> delay_;
  std::function<bool(const PartInfo&, int)> cut_;
  std::atomic<int> reads_{0};
  std::atomic<int> firstReads_{0};
  std::atomic<int64_t> bytes_{0};
};

// The destination's part loop: every part read whole and sent (here: read through), failed parts
// again in up to three rounds; then the digests.
double copyObject(ScriptedSource& src, int64_t size, int64_t part, bool md5) {
  std::vector<PartInfo> parts;
  for (int64_t at = 0; at < size; at += part) {
    const int64_t len = std::min(part, size - at);
    parts.push_back(PartInfo{true, at, at + len - 1, len});
  }
  const auto t0 = Clock::now();
  ReadDigests reads(src, size, md5, 1);
  std::vector<char> sink(64 * 1024);
  for (int round = 0; round <= 3 && !parts.empty(); ++round) {
    std::vector<PartInfo> failed;
    runPartThreads(
        parts, 8,
        [&](const PartInfo& p) -> std::pair<PartInfo, bool> {
          auto [body, err] = reads.getBodyStream(p);
          if (err) return {p, false};
          std::vector<char> buf(64 * 1024);
          while (true) {
            auto [n, rerr] = body.Reader->Read(buf.data(), buf.size());
            if (n == 0 || rerr) break;
          }
          (void)body.Reader->Close();
          return {p, true};
        },
        [&](std::pair<PartInfo, bool> r) {
          if (!r.second) failed.push_back(r.first);
        });
    std::sort(failed.begin(), failed.end(),
              [](const PartInfo& a, const PartInfo& b) { return a.RangeStart < b.RangeStart; });
    parts = std::move(failed);
  }
  ReadDigests::Finished f = reads.Finish();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (f.Err || !parts.empty()) {
    std::fprintf(stderr, "copy failed: %s\n", f.Err ? f.Err.Text().c_str() : "parts left");
    std::exit(1);
  }
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  MultiMaxConcurrency = 8;
  double load[3] = {0, 0, 0};

  // Uneven part latency.
  const int64_t unevenPart = 64 * 1024, unevenParts = 400;
  const std::string uneven(static_cast<size_t>(unevenPart * unevenParts), 'u');
  auto latency = [&](const PartInfo& p) {
    const int64_t k = p.RangeStart / unevenPart;
    return std::chrono::microseconds(k % 40 == 0 ? 255000 : 5000);
  };
  // One cut early part: 8 MiB/s per connection.
  const int64_t cutPart = 1 << 20, cutParts = 24;
  const std::string object(static_cast<size_t>(cutPart * cutParts), 'c');
  auto transfer = [](const PartInfo& p) {
    return std::chrono::microseconds(p.ContentLength * 1000000 / (8 << 20));
  };
  auto cutOnce = [](const PartInfo&, int firstReads) { return firstReads == 1; };

  std::vector<double> off, on, whole, cut;
  int cutReads = 0, wholeReads = 0, cutFirstReads = 0;
  int64_t cutBytes = 0, wholeBytes = 0;
  for (int r = 0; r < reps; ++r) {
    {
      ScriptedSource s(uneven, latency, nullptr);
      off.push_back(copyObject(s, static_cast<int64_t>(uneven.size()), unevenPart, false));
    }
    {
      ScriptedSource s(uneven, latency, nullptr);
      on.push_back(copyObject(s, static_cast<int64_t>(uneven.size()), unevenPart, true));
    }
    {
      ScriptedSource s(object, transfer, nullptr);
      whole.push_back(copyObject(s, static_cast<int64_t>(object.size()), cutPart, true));
      wholeReads = s.Reads();
      wholeBytes = s.Bytes();
    }
    {
      ScriptedSource s(object, transfer, cutOnce);
      cut.push_back(copyObject(s, static_cast<int64_t>(object.size()), cutPart, true));
      cutReads = s.Reads();
      cutFirstReads = s.FirstRangeReads();
      cutBytes = s.Bytes();
    }
  }
  if (getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = -1;

  std::printf("load average: %.2f %.2f %.2f (%u hardware threads), %d runs, medians\n", load[0],
              load[1], load[2], std::thread::hardware_concurrency(), reps);
  std::printf("uneven part latency (400 x 64 KiB, 5 ms, every 40th +250 ms, 8 part threads)\n");
  std::printf("  MD5 off %.0f ms, MD5 on %.0f ms: on / off %.2fx\n", median(off), median(on),
              median(on) / median(off));
  std::printf("one cut early part (24 x 1 MiB, 8 MiB/s per connection, MD5 on)\n");
  std::printf("  undisturbed %.0f ms (%d reads, %.1f MiB), cut %.0f ms (%d reads, %.1f MiB, the "
              "cut range read %d times): cut / undisturbed %.2fx\n",
              median(whole), wholeReads, static_cast<double>(wholeBytes) / (1 << 20), median(cut),
              cutReads, static_cast<double>(cutBytes) / (1 << 20), cutFirstReads,
              median(cut) / median(whole));
  return 0;
}
