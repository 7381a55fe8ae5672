// The request constructors.
#include "http/message.h"

namespace tarnwell::http {
namespace {

// Returns how many bytes are still unread, or -1 when that can't be told, which makes the body go
// out chunked. The casts look at the object's real type, so a wrapper around a file counts as
// unknown.
int64_t lengthOf(io::Reader* r) {
  if (auto* b = dynamic_cast<io::BytesReader*>(r)) return b->Len();
  if (auto* b = dynamic_cast<io::Buffer*>(r)) return static_cast<int64_t>(b->Len());
  if (auto* f = dynamic_cast<io::File*>(r)) {
    // Only the part after the current position is counted: a file of 100 bytes already read up to
    // 40 gives 60. If either call fails, the length falls through to -1.
    auto [size, err] = f->Size();
    auto [pos, perr] = f->Seek(0, io::SeekCurrent);
    if (!err && !perr) return size - pos;
  }
  return -1;
}

// Gives a plain Reader the Close that a request body needs; it forwards to the wrapped object when
// that is a Closer too, and otherwise reports success.
class readerCloser : public io::ReadCloser {
 public:
  explicit readerCloser(std::shared_ptr<io::Reader> r) : r_(std::move(r)) {}
  Result<size_t> Read(char* p, size_t n) override { return r_->Read(p, n); }
  Error Close() override {
    if (auto* c = dynamic_cast<io::Closer*>(r_.get())) return c->Close();
    return Error();
  }

 private:
  std::shared_ptr<io::Reader> r_;
};

}  // namespace

Result<std::shared_ptr<HttpRequest>> NewRequestWithContext(const Context& ctx,
                                                           const std::string& method,
                                                           const std::string& url,
                                                           std::shared_ptr<io::Reader> body) {
  auto [u, err] = Url::Parse(url);
  if (err) return {nullptr, err};
  auto req = std::make_shared<HttpRequest>();
  req->Method = method.empty() ? "GET" : method;
  req->URL = u;
  req->Ctx = ctx;
  if (body) {
    req->ContentLength = lengthOf(body.get());
    // The copy starts at the unread part: with Size 10 and Len 4 it skips 6 bytes, matching the
    // ContentLength above.
    if (auto* b = dynamic_cast<io::BytesReader*>(body.get())) {
      // Bytes can be sent again after a redirect that keeps the body.
      std::string data(b->Data().substr(static_cast<size_t>(b->Size() - b->Len())));
      req->GetBody = [data]() -> Result<std::shared_ptr<io::ReadCloser>> {
        return {io::NopCloser(std::make_shared<io::BytesReader>(data)), Error()};
      };
    }
    auto rc = std::dynamic_pointer_cast<io::ReadCloser>(body);
    req->Body = rc ? rc : std::make_shared<readerCloser>(body);
    // A body known to be empty is dropped; an unknown length (-1) keeps it.
    if (req->ContentLength == 0) req->Body.reset();
  }
  return {req, Error()};
}

Result<std::shared_ptr<HttpRequest>> NewRequest(const std::string& method, const std::string& url,
                                                std::shared_ptr<io::Reader> body) {
  return NewRequestWithContext(Context::Background(), method, url, std::move(body));
}

}  // namespace tarnwell::http
