/*
 * Answers HTTP requests from a map of files by path, through one catch-all route on a
 * ServiceEmulator. Each request reaches answer, which picks its file under mu_ and then, without
 * the lock, applies preconditions, range and the file's faults. The body goes out through a stream
 * callback that hands over a copy of the bytes piece by piece. A stalled callback waits on
 * released_cv_, so Stop releases stalls before it stops the service.
 */
#include "emulators/origin_emulator.h"

#include <strings.h>

#include <algorithm>
#include <chrono>

#include "emulators/http_range.h"

namespace tarnwell::emulators {
namespace {

ServiceEmulator::Options originOptions() {
  ServiceEmulator::Options o;
  o.verify_auth = false;
  o.digests = false;
  // The service then drops the ranges the library parsed; otherwise a body already cut here would
  // be cut a second time.
  o.routes_answer_ranges = true;
  o.threads = 16;
  return o;
}

// The first match counts, in any letter case; a missing header gives an empty string.
std::string headerOf(const HeaderList& headers, const char* name) {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name) == 0) return v;
  }
  return {};
}

}  // namespace

OriginEmulator::OriginEmulator() : service_(originOptions()) {
  service_.Route("*", ".*", [this](const ServedRequest& r) { return answer(r); });
}

// Members are destroyed in reverse order, so without this Stop mu_ and files_ would go while
// service_ still ran handlers that use them.
OriginEmulator::~OriginEmulator() { Stop(); }

bool OriginEmulator::Start(int port) {
  {
    std::lock_guard lk(mu_);
    released_ = false;
  }
  return service_.Start(port);
}

void OriginEmulator::Stop() {
  ReleaseStalls();
  service_.Stop();
}

std::string OriginEmulator::Endpoint() const { return service_.Endpoint(); }

std::string OriginEmulator::Url(const std::string& path) const {
  return "http://" + service_.Endpoint() + path;
}

void OriginEmulator::Put(const std::string& path, OriginFile file) {
  // Copies of an OriginFile share one counter, so an object put at two paths would otherwise count
  // both together.
  file.sent = std::make_shared<std::atomic<int64_t>>(0);  // counted afresh for each file put
  std::lock_guard lk(mu_);
  files_[path] = std::make_shared<OriginFile>(std::move(file));
}

void OriginEmulator::Remove(const std::string& path) {
  std::lock_guard lk(mu_);
  files_.erase(path);
}

void OriginEmulator::DamageReads(const std::string& path, int n) {
  std::lock_guard lk(mu_);
  damaged_[path] = n;
}

int64_t OriginEmulator::BytesSent(const std::string& path) {
  std::lock_guard lk(mu_);
  auto it = files_.find(path);
  return it == files_.end() ? 0 : it->second->sent->load();
}

void OriginEmulator::ReleaseStalls() {
  {
    std::lock_guard lk(mu_);
    // Set under mu_, so a stall that has just checked the flag cannot miss the notification.
    released_ = true;
  }
  released_cv_.notify_all();
}

Reply OriginEmulator::answer(const ServedRequest& r) {
  std::shared_ptr<OriginFile> file;
  bool damage = false;
  {
    std::lock_guard lk(mu_);
    auto it = files_.find(r.path);
    if (it != files_.end()) file = it->second;
    // A HEAD or a request for an unknown path leaves the count as it is.
    if (auto d = damaged_.find(r.path);
        file && r.method == "GET" && d != damaged_.end() && d->second > 0) {
      --d->second;
      damage = true;
    }
  }
  Reply reply;
  reply.content_type = "text/plain";
  if (!file) {
    reply.status = 404;
    reply.body = "Not Found";
    return reply;
  }
  if (r.method != "GET" && r.method != "HEAD") {
    reply.status = 405;
    reply.body = "Method Not Allowed";
    return reply;
  }
  const bool head = r.method == "HEAD";
  const int64_t size = static_cast<int64_t>(file->body.size());
  reply.headers = file->headers;
  reply.headers.emplace_back("Accept-Ranges", "bytes");
  reply.content_type = file->content_type;

  int64_t first = 0, last = size - 1;
  int64_t a = 0, b = 0;
  const bool ranged = !file->ignore_range && ParseByteRange(r.Header("Range"), &a, &b);
  PreconditionResult pre = PreconditionResult::kProceed;
  if (!file->ignore_conditions) {
    pre = EvaluatePreconditions(
        {r.Header("If-Match"), r.Header("If-Unmodified-Since"), r.Header("If-Range")},
        headerOf(file->headers, "ETag"), headerOf(file->headers, "Last-Modified"), ranged);
  }
  if (pre == PreconditionResult::kFailed) {
    // A fresh Reply, since reply already carries the file's own headers.
    Reply refusal;
    refusal.status = 412;
    refusal.content_type = "text/plain";
    refusal.body = "Precondition Failed";
    return refusal;
  }
  // Any other verdict keeps first and last on the whole file, with the default status.
  if (ranged && pre == PreconditionResult::kProceed) {
    if (a >= size) {
      Reply refusal;
      refusal.status = 416;
      refusal.content_type = "text/plain";
      refusal.body = "Range Not Satisfiable";
      refusal.headers = {{"Content-Range", "bytes */" + std::to_string(size)}};
      return refusal;
    }
    // With size 100, "bytes=10-19" and shift_range 5 this gives 15-24; with shift_range 85 it
    // gives 95-99, cut at the file's end.
    first = a + file->shift_range;
    last = (b < 0 || b >= size ? size - 1 : b) + file->shift_range;
    first = std::clamp<int64_t>(first, 0, size - 1);
    last = std::clamp<int64_t>(last, first, size - 1);
    reply.status = 206;
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                    std::to_string(last) + "/" +
                                                    std::to_string(size));
  }
  int64_t from = first;
  if (ranged && pre == PreconditionResult::kProceed && file->other_bytes != 0) {
    // The upper bound keeps the window at full length: for 10-19 of 100 with other_bytes 5, bytes
    // 15-24 go out under a Content-Range of 10-19.
    from = std::clamp<int64_t>(first + file->other_bytes, 0, size - (last - first + 1));
  }
  auto bytes = std::make_shared<std::string>(
      size == 0
          ? std::string()
          : file->body.substr(static_cast<size_t>(from), static_cast<size_t>(last - first + 1)));
  // Flipping one bit always changes the byte; done before the extra bytes, so the damage hits the
  // file's own.
  if (damage && !bytes->empty()) (*bytes)[bytes->size() / 2] ^= 0x20;
  // These count in stream_length but not in Content-Range: range 0-9 with 5 extra sends 15 bytes.
  bytes->append(static_cast<size_t>(std::max<int64_t>(file->extra_bytes, 0)), 'X');
  const int64_t length = static_cast<int64_t>(bytes->size());
  const int64_t stallAt = head ? -1 : file->stall_after;
  const int64_t breakAt = head ? -1 : file->break_after;
  reply.stream_length = length;
  reply.chunked = file->chunked && !head;
  reply.stream = [this, bytes, length, stallAt, breakAt, sent = file->sent](
                     int64_t offset, int64_t want, std::string* out) {
    if (breakAt >= 0 && offset >= breakAt) return false;
    if (stallAt >= 0 && offset >= stallAt) {
      // The peer that stops sending: the answer hangs until released, then breaks off.
      std::unique_lock lk(mu_);
      // The wait gives up mu_, so other requests and ReleaseStalls can proceed meanwhile.
      released_cv_.wait_for(lk, std::chrono::seconds(60), [this] { return released_; });
      return false;
    }
    int64_t end = length;
    // Pieces end exactly at the fault: with stall_after 30, a first call wanting 100 gets 30 bytes
    // and the next, at offset 30, stalls.
    if (stallAt >= 0) end = std::min(end, stallAt);
    if (breakAt >= 0) end = std::min(end, breakAt);
    int64_t n = std::min<int64_t>(want, end - offset);
    if (n <= 0) {
      out->clear();
      // An empty piece with true is how a chunked answer learns that the body is complete.
      return offset >= length;
    }
    out->assign(bytes->data() + offset, static_cast<size_t>(n));
    *sent += n;
    return true;
  };
  return reply;
}

}  // namespace tarnwell::emulators
