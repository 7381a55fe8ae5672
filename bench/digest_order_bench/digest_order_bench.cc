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
// - a slow part at the kept bound: 400 parts of 4 KiB, each read takes 2 ms and every 40th 50
//   times that, the kept bytes bounded at 6 parts; MD5 off against MD5 on (beyond the bound into
//   the spool, a temporary directory) and MD5 on without a spool (a part beyond the bound waits
//   for room), with the source's reads counted.
// - the same at real part sizes: 12 parts of 16 MiB at 100 MiB/s per connection, the first one 10
//   times slower, the kept bytes bounded at 3 parts: what the spool's disk writes and reads cost.
//
// Prints the median wall times, the ratios and the load average. The program uses only the
// ReadDigests calls that every version has (the spool's options where the tree has them), so it
// builds against an older tree for a before figure (bench/digest_order_bench/run.sh does that).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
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
// How the digests keep bytes for the MD5, where the tree has the settings (0 / empty: its own).
struct Keeping {
  int64_t holdBound = 0;
  std::string spoolDir;
  int64_t spoolBound = 0;
};
template <class Reads = ReadDigests>
std::unique_ptr<Reads> newReads(DataSource& src, int64_t size, bool md5, const Keeping& k) {
  if constexpr (requires { typename Reads::Options; }) {
    typename Reads::Options o;
    if (k.holdBound > 0) o.holdBound = k.holdBound;
    if constexpr (requires { o.spoolDir; }) {
      o.spoolDir = k.spoolDir;
      o.spoolBound = k.spoolBound;
    }
    return std::make_unique<Reads>(src, size, md5, 1, o);
  } else {
    return std::make_unique<Reads>(src, size, md5, 1);
  }
}

double copyObject(ScriptedSource& src, int64_t size, int64_t part, bool md5,
                  const Keeping& keeping = {}) {
  std::vector<PartInfo> parts;
  for (int64_t at = 0; at < size; at += part) {
    const int64_t len = std::min(part, size - at);
    parts.push_back(PartInfo{true, at, at + len - 1, len});
  }
  const auto t0 = Clock::now();
  std::unique_ptr<ReadDigests> owned = newReads(src, size, md5, keeping);
  ReadDigests& reads = *owned;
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

  // A slow part at the kept bound.
  const int64_t boundPart = 4 * 1024, boundParts = 400;
  const std::string bounded(static_cast<size_t>(boundPart * boundParts), 'b');
  auto slowEvery40th = [&](const PartInfo& p) {
    const int64_t k = p.RangeStart / boundPart;
    return std::chrono::microseconds(k % 40 == 0 ? 100000 : 2000);
  };
  char spoolDir[] = "/tmp/digest_order_bench.XXXXXX";
  if (!mkdtemp(spoolDir)) {
    std::perror("mkdtemp");
    return 1;
  }
  const Keeping boundOptions{6 * boundPart, spoolDir, static_cast<int64_t>(bounded.size())};

  // Real part sizes.
  const int64_t bigPart = int64_t{16} << 20, bigParts = 12;
  const std::string big(static_cast<size_t>(bigPart * bigParts), 'g');
  auto slowFirst = [&](const PartInfo& p) {
    const auto t = std::chrono::microseconds(p.ContentLength * 1000000 / (int64_t{100} << 20));
    return p.RangeStart == 0 ? 10 * t : t;
  };
  const Keeping bigOptions{3 * bigPart, spoolDir, static_cast<int64_t>(big.size())};
  std::vector<double> bigOff, bigOn;

  const Keeping noSpool{boundOptions.holdBound, "", 0};

  std::vector<double> off, on, whole, cut, boundOff, boundOn, boundWait;
  int boundOffReads = 0, boundOnReads = 0, boundWaitReads = 0;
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
      ScriptedSource s(bounded, slowEvery40th, nullptr);
      boundOff.push_back(copyObject(s, static_cast<int64_t>(bounded.size()), boundPart, false));
      boundOffReads = s.Reads();
    }
    {
      ScriptedSource s(bounded, slowEvery40th, nullptr);
      boundOn.push_back(
          copyObject(s, static_cast<int64_t>(bounded.size()), boundPart, true, boundOptions));
      boundOnReads = s.Reads();
    }
    {
      ScriptedSource s(bounded, slowEvery40th, nullptr);
      boundWait.push_back(
          copyObject(s, static_cast<int64_t>(bounded.size()), boundPart, true, noSpool));
      boundWaitReads = s.Reads();
    }
    {
      ScriptedSource s(big, slowFirst, nullptr);
      bigOff.push_back(copyObject(s, static_cast<int64_t>(big.size()), bigPart, false));
    }
    {
      ScriptedSource s(big, slowFirst, nullptr);
      bigOn.push_back(copyObject(s, static_cast<int64_t>(big.size()), bigPart, true, bigOptions));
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
  std::printf(
      "  undisturbed %.0f ms (%d reads, %.1f MiB), cut %.0f ms (%d reads, %.1f MiB, the "
      "cut range read %d times): cut / undisturbed %.2fx\n",
      median(whole), wholeReads, static_cast<double>(wholeBytes) / (1 << 20), median(cut), cutReads,
      static_cast<double>(cutBytes) / (1 << 20), cutFirstReads, median(cut) / median(whole));
  std::printf(
      "a slow part at the kept bound (400 x 4 KiB, 2 ms, every 40th 50x, bound 6 parts, "
      "8 part threads)\n");
  std::printf(
      "  MD5 off %.0f ms (%d reads), MD5 on %.0f ms (%d reads): on / off %.2fx time, "
      "%.2fx reads\n",
      median(boundOff), boundOffReads, median(boundOn), boundOnReads,
      median(boundOn) / median(boundOff),
      static_cast<double>(boundOnReads) / std::max(boundOffReads, 1));
  std::printf("  MD5 on without a spool %.0f ms (%d reads): %.2fx time, %.2fx reads\n",
              median(boundWait), boundWaitReads, median(boundWait) / median(boundOff),
              static_cast<double>(boundWaitReads) / std::max(boundOffReads, 1));
  std::printf(
      "a slow part at the bound, real sizes (12 x 16 MiB, 100 MiB/s per connection, the "
      "first 10x, bound 3 parts)\n");
  std::printf("  MD5 off %.0f ms, MD5 on %.0f ms: on / off %.2fx\n", median(bigOff), median(bigOn),
              median(bigOn) / median(bigOff));
  ::rmdir(spoolDir);
  return 0;
}
