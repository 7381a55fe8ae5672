// The response body reader (see internal/body_reader.h).
#include "http/internal/body_reader.h"

#include <algorithm>
#include <cstring>

namespace tarnwell::http {
namespace {

class bodyReader : public io::ReadCloser {
 public:
  explicit bodyReader(std::unique_ptr<Transfer> t) : t_(std::move(t)) {
    if (t_->done && t_->stash_off >= t_->stash.size()) end();
  }
  ~bodyReader() override { (void)Close(); }

  Result<size_t> Read(char* p, size_t n) override {
    if (closed_) return {0, errors::New("http: read on closed response body")};
    if (final_done_) return {0, final_};
    if (n == 0) return {0, Error()};
    Transfer& t = *t_;
    if (t.stash_off < t.stash.size()) {
      size_t k = std::min(n, t.stash.size() - t.stash_off);
      std::memcpy(p, t.stash.data() + t.stash_off, k);
      t.stash_off += k;
      if (t.stash_off >= t.stash.size()) {
        t.stash.clear();
        t.stash_off = 0;
        if (t.done) end();
      }
      return {k, Error()};
    }
    if (t.done) {
      end();
      return {0, final_};
    }
    if (Error e = t.checkLimits(std::chrono::steady_clock::now())) {
      t.abort(e);
      end();
      return {0, final_};
    }
    t.user_buf = p;
    t.user_cap = n;
    t.user_len = 0;
    t.read_wait_since = std::chrono::steady_clock::now();
    t.resume();
    t.drive([&] { return t.user_len > 0; });
    size_t got = t.user_len;
    t.user_buf = nullptr;
    t.user_cap = t.user_len = 0;
    t.read_wait_since.reset();
    if (got > 0) {
      if (t.done && t.stash_off >= t.stash.size() && !t.failure()) end();
      return {got, Error()};
    }
    end();
    return {0, final_};
  }

  Error Close() override {
    if (closed_) return Error();
    closed_ = true;
    if (t_) {
      if (!t_->done && t_->expect_length >= 0 && t_->received >= t_->expect_length &&
          !t_->failure()) {
        // Every byte the reply declared was read (a reader that takes exactly the length never
        // asks for the end): let the transfer see its end, so the connection goes back to the
        // pool instead of being closed. It stops at once should the peer send anything more.
        t_->resume();
        t_->drive([this] { return t_->paused; });
      }
      if (!t_->done) t_->abort(errors::New("http: response body closed"));
      t_->release();
      t_.reset();
    }
    return Error();
  }

 private:
  // The transfer is over: remember how it ended and give the connection back.
  void end() {
    if (final_done_) return;
    final_done_ = true;
    Error f = t_->failure();
    if (!f && t_->expect_length >= 0 && t_->received < t_->expect_length) {
      // The transfer ended well by curl's rules (a length it chose to ignore), yet the body is
      // shorter than the reply said: never a clean end.
      f = NewTransportError(ErrorKind::kReset, io::ErrUnexpectedEOF.Text(), io::ErrUnexpectedEOF);
    }
    final_ = f ? f : io::EOF_;
    t_->release();
  }

  std::unique_ptr<Transfer> t_;
  bool closed_ = false;
  bool final_done_ = false;
  Error final_;
};

}  // namespace

std::shared_ptr<io::ReadCloser> NewBodyReader(std::unique_ptr<Transfer> t) {
  return std::make_shared<bodyReader>(std::move(t));
}

}  // namespace tarnwell::http
