#include "mig_worker/contracts.h"

#include "base/strfmt.h"

namespace tarnwell::mig_worker {

const Error ErrObjectNotExist = errors::New("object not exist");

std::string DestinationError::Text() const {
  return strfmt::Sprintf("[%s] %s", DestType, Err.Text());
}

Error NewDestinationError(WorkerErrorCodeType code, const std::string& destType, Error err) {
  return MakeError<DestinationError>(code, destType, std::move(err));
}

WorkerErrorCodeType putObjectErrorCode(const Error& err) {
  if (auto d = errors::As<DestinationError>(err)) return d->Code;
  return RUK_PUT_OBJECT_ERROR;
}

Error objectNotExistError(const std::string& name) {
  return errors::Errorf("%w: %s", ErrObjectNotExist, name);
}

Result<StreamBody> readBodyExactly(io::Reader& r, int64_t want) {
  if (want < 0) return {{}, errors::New("the object's size is unknown, it cannot be read exactly")};
  std::string buf(static_cast<size_t>(want), '\0');
  auto [n, err] = io::ReadFull(r, buf.data(), buf.size());
  if (err) {
    return {{}, errors::Errorf("read %d of %d bytes: %w", static_cast<int64_t>(n), want, err)};
  }
  char extra;
  auto [m, eerr] = r.Read(&extra, 1);
  if (m > 0) return {{}, errors::Errorf("the body holds more than the %d bytes announced", want)};
  if (eerr && !errors::Is(eerr, io::EOF_)) return {{}, errors::Errorf("read body: %w", eerr)};
  return {{io::NopCloser(std::make_shared<io::BytesReader>(std::move(buf))), want}, Error()};
}

}  // namespace tarnwell::mig_worker
