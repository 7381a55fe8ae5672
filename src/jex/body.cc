/*
 * Builds request bodies from strings, files, file sections and readers, and carries out the reads,
 * rewinds and closes on them. In-memory constructors meet in BytesBody, whole-file ones in
 * OpenForBody and sized readers in SizedBody, which shares bytes already in memory when it can and
 * otherwise reads them into a string. The V2 constructors wrap the source in a TeeReadNopCloser,
 * so a retry can go back, provided Mark was called before Reset. On a read, bytes go from the
 * source through the tee's sinks and then to the body's own writer.
 */
#include "jex/body.h"

#include <algorithm>
#include <limits>

#include "util/hash.h"
#include "util/util.h"

namespace tarnwell::jex {
namespace {

const Error& ErrMarkResetNotSupport() {
  static const Error e = errors::New("Mark/Reset not support");
  return e;
}
const Error& ErrMarkNotCalled() {
  static const Error e = errors::New("Mark is not called yet");
  return e;
}

// An in-memory reader whose Close does nothing. It stays seekable so the sender can replay it
// in place, but it is not a TeeReadNopCloser: such a body does not count as rewindable.
class BytesNopCloser : public io::ReadSeekCloser {
 public:
  explicit BytesNopCloser(std::string data) : r_(std::move(data)) {}
  Result<size_t> Read(char* p, size_t n) override { return r_.Read(p, n); }
  Result<int64_t> Seek(int64_t offset, int whence) override { return r_.Seek(offset, whence); }
  Error Close() override { return {}; }
  std::string_view Data() const { return r_.Data(); }

 private:
  io::BytesReader r_;
};

Result<std::string> Md5Of(std::string_view data) {
  auto reader = io::BytesReader::View(data);
  return util::CalculateContentMD5(*reader, static_cast<int64_t>(data.size()));
}

BodyResult BytesBody(std::string data, bool calcMd5, bool rewindable) {
  std::string md5;
  if (calcMd5) {
    auto [sum, err] = Md5Of(data);
    if (err) return {nullptr, err};
    md5 = std::move(sum);
  }
  // Size and MD5 are taken before the moves below, after which data no longer holds the bytes.
  auto size = static_cast<int64_t>(data.size());
  std::shared_ptr<io::ReadCloser> stream;
  if (rewindable) {
    stream = NewTeeReadNopCloser(std::make_shared<io::BytesReader>(std::move(data)));
  } else {
    stream = std::make_shared<BytesNopCloser>(std::move(data));
  }
  return {std::make_shared<Body>(std::move(stream), size, std::move(md5)), {}};
}

// Opens the file, finds its size and, when asked, its MD5 (leaving the file at its start).
struct OpenedFile {
  std::shared_ptr<io::File> file;
  int64_t size = 0;
  std::string md5;
};
// Once the file is open, each failure path closes it before returning, so an error never hands
// back an open file.
Result<OpenedFile> OpenForBody(const std::string& fname, bool calcMd5) {
  auto [file, err] = io::File::Open(fname);
  if (err) return {{}, err};
  OpenedFile out{file, 0, ""};
  auto [size, serr] = file->Size();
  if (serr) {
    (void)file->Close();
    return {{}, serr};
  }
  out.size = size;
  if (calcMd5) {
    auto [md5, merr] = util::CalculateContentMD5(*file, size);
    if (merr) {
      (void)file->Close();
      return {{}, merr};
    }
    out.md5 = std::move(md5);
    // The digest pass has moved the file's position; without this seek the body would start
    // sending from where the digest stopped.
    auto [pos, kerr] = file->Seek(0, io::SeekStart);
    (void)pos;
    if (kerr) {
      (void)file->Close();
      return {{}, kerr};
    }
  }
  return {std::move(out), {}};
}

// Reads size bytes of r (everything when negative). The whole size is reserved up front (address
// space only: pages are touched as bytes arrive), so a large part is not copied while it grows.
Result<std::string> ReadSized(io::Reader& r, int64_t size) {
  constexpr size_t kStep = 1 << 20;
  std::string buf;
  // The reservation is capped at 4 GiB (4 << 30 bytes). A larger size is still read in full, with
  // the string growing past the cap.
  if (size > 0) buf.reserve(static_cast<size_t>(std::min<int64_t>(size, int64_t{4} << 30)));
  size_t have = 0;
  while (size < 0 || static_cast<int64_t>(have) < size) {
    size_t want = kStep;
    if (size >= 0) want = std::min<size_t>(want, static_cast<size_t>(size) - have);
    // Each pass offers at most 1 MiB after the bytes already held. A size of 2.5 MiB takes passes
    // of 1, 1 and 0.5 MiB if every read is full; after a short read of 300 bytes, the next pass
    // starts at offset 300 and overwrites the unused room.
    buf.resize(have + want);
    auto [n, err] = r.Read(buf.data() + have, want);
    // Counted before the error is looked at, so bytes that arrive together with io::EOF_ are kept.
    // With size 10, an end after 7 bytes fails, while an end reported along with the tenth byte
    // succeeds.
    have += n;
    if (err == io::EOF_) {
      buf.resize(have);
      if (size >= 0 && static_cast<int64_t>(have) < size) return {{}, io::EOF_};
      break;
    }
    if (err) return {{}, err};
  }
  buf.resize(have);
  return {std::move(buf), {}};
}

BodyResult SizedBody(io::Reader& r, int64_t size, bool calcMd5, bool rewindable) {
  if (auto* shared = dynamic_cast<SharedBytesReader*>(&r)) {
    const std::string_view rest = shared->Rest();
    // A request for more than the remaining bytes falls through to ReadSized, which reports the
    // shortfall as io::EOF_.
    if (size < 0 || static_cast<size_t>(size) <= rest.size()) {
      const size_t n = size < 0 ? rest.size() : static_cast<size_t>(size);
      std::string md5;
      if (calcMd5) {
        // Digested through a separate view before Take, so a failed digest leaves the caller's
        // reader where it was.
        auto [sum, err] = Md5Of(rest.substr(0, n));
        if (err) return {nullptr, err};
        md5 = std::move(sum);
      }
      std::shared_ptr<io::ReadCloser> stream = shared->Take(n);
      if (rewindable) stream = NewTeeReadNopCloser(stream);
      return {std::make_shared<Body>(std::move(stream), static_cast<int64_t>(n), std::move(md5)),
              {}};
    }
  }
  auto [data, err] = ReadSized(r, size);
  if (err) return {nullptr, err};
  return BytesBody(std::move(data), calcMd5, rewindable);
}

}  // namespace

// ---- SharedBytesReader

std::string_view SharedBytesReader::Rest() const {
  // Size minus Len is the number of bytes already consumed: with 100 bytes and 40 unread, the view
  // starts at offset 60.
  return r_->Data().substr(static_cast<size_t>(r_->Size() - r_->Len()));
}

// The new reader has its own position, starting at 0 of its stretch. With 100 bytes and the
// position at 60, Take(10) covers offsets 60 to 69 and leaves this reader at 70.
std::shared_ptr<SharedBytesReader> SharedBytesReader::Take(size_t n) {
  const std::string_view rest = Rest();
  n = std::min(n, rest.size());
  auto part = std::make_shared<SharedBytesReader>(owner_, rest.substr(0, n));
  (void)r_->Seek(static_cast<int64_t>(n), io::SeekCurrent);
  return part;
}

// ---- TeeReadNopCloser

TeeReadNopCloser::TeeReadNopCloser(std::shared_ptr<io::Reader> reader,
                                   std::vector<std::shared_ptr<io::Writer>> writers)
    : reader_(std::move(reader)),
      seeker_(dynamic_cast<io::Seeker*>(reader_.get())),
      writers_(std::move(writers)) {}

void TeeReadNopCloser::AddWriter(std::shared_ptr<io::Writer> w) {
  // Null sinks are dropped here because Read calls each entry without checking it.
  if (w) writers_.push_back(std::move(w));
}

Result<size_t> TeeReadNopCloser::Read(char* p, size_t n) {
  auto r = reader_->Read(p, n);
  if (r.value > 0) {
    for (const auto& w : writers_) {
      auto wr = w->Write(p, r.value);
      // The source has already moved past these bytes and earlier sinks have received them; later
      // sinks have not.
      if (wr.err) return wr;
    }
  }
  return r;
}

Result<int64_t> TeeReadNopCloser::Seek(int64_t offset, int whence) {
  if (!seeker_) return {0, {}};
  return seeker_->Seek(offset, whence);
}

void TeeReadNopCloser::Mark() {
  if (!seeker_) return;
  auto [pos, err] = seeker_->Seek(0, io::SeekCurrent);
  // A failed seek keeps the previous mark, or -1 if there was none, which Reset reports as not
  // marked.
  if (!err) mark_ = pos;
}

Error TeeReadNopCloser::Reset() {
  if (!seeker_) return ErrMarkResetNotSupport();
  if (mark_ < 0) return ErrMarkNotCalled();
  auto [pos, err] = seeker_->Seek(mark_, io::SeekStart);
  (void)pos;
  if (err) return err;
  // Sinks are reset only after the seek has succeeded. A running digest that was not reset would
  // count the replayed bytes twice; sinks that are not a Resetter keep what they have.
  for (const auto& w : writers_) {
    if (auto* r = dynamic_cast<util::Resetter*>(w.get())) r->Reset();
  }
  return {};
}

std::shared_ptr<TeeReadNopCloser> NewTeeReadNopCloser(
    std::shared_ptr<io::Reader> reader, std::vector<std::shared_ptr<io::Writer>> writers) {
  return std::make_shared<TeeReadNopCloser>(std::move(reader), std::move(writers));
}

// ---- Body

Result<size_t> Body::Read(char* p, size_t n) {
  auto r = stream_->Read(p, n);
  // The copy happens even when the read also returned an error, so last bytes delivered with
  // io::EOF_ still reach the writer.
  if (r.value > 0 && writer_) {
    auto wr = writer_->Write(p, r.value);
    if (wr.err) return wr;
  }
  return r;
}

Error Body::Close() {
  if (stream_) (void)stream_->Close();
  if (auto* c = dynamic_cast<io::Closer*>(writer_.get())) (void)c->Close();
  return {};
}

uint32_t Body::Crc32() const {
  // The cast also yields null when no writer is set, so 0 can mean either no checksum or a
  // checksum of zero.
  if (auto* h = dynamic_cast<util::Hash32*>(writer_.get())) return h->Sum32();
  return 0;
}

// ---- constructors

BodyResult NewBodyFromBytes(std::string stream) {
  return BytesBody(std::move(stream), true, false);
}

BodyResult NewBodyFromBytesV2(std::string stream, bool calcMd5) {
  return BytesBody(std::move(stream), calcMd5, true);
}

BodyResult NewBodyFromString(std::string str) { return BytesBody(std::move(str), true, false); }

BodyResult NewBodyFromStringV2(std::string str, bool calcMd5) {
  return BytesBody(std::move(str), calcMd5, true);
}

BodyResult NewBodyFromFile(const std::string& fname) {
  auto [f, err] = OpenForBody(fname, true);
  if (err) return {nullptr, err};
  return {std::make_shared<Body>(f.file, f.size, std::move(f.md5)), {}};
}

BodyResult NewBodyFromFileV2(const std::string& fname, bool calcMd5) {
  auto [f, err] = OpenForBody(fname, calcMd5);
  if (err) return {nullptr, err};
  return {std::make_shared<Body>(NewTeeReadNopCloser(f.file), f.size, std::move(f.md5)), {}};
}

BodyResult NewBodyFromSectionFileV2(std::shared_ptr<io::File> file, int64_t off, int64_t size,
                                    bool calcMd5) {
  if (!file) return {nullptr, errors::New("file should not be null")};
  std::string md5;
  if (calcMd5) {
    if (auto [pos, err] = file->Seek(off, io::SeekStart); err) return {nullptr, err};
    auto [sum, err] = util::CalculateContentMD5(*file, size);
    if (err) return {nullptr, err};
    // The position goes back to the start of the file, not to off or to where the caller had it;
    // the section reader below is given off itself.
    if (auto [pos, serr] = file->Seek(0, io::SeekStart); serr) return {nullptr, serr};
    md5 = std::move(sum);
  }
  // The section ends at off + size, or at the largest offset when that sum would overflow.
  int64_t n = size;
  // Comparing against max - off avoids computing a sum that overflows. With off 10 and size at the
  // int64 maximum, n becomes that maximum minus 10. The off > 0 test matters because subtracting a
  // negative off would itself overflow.
  if (off > 0 && n > std::numeric_limits<int64_t>::max() - off) {
    n = std::numeric_limits<int64_t>::max() - off;
  }
  auto section = std::make_shared<io::SectionReader>(file, off, n);
  // The body reports the requested size, even when n was lowered above.
  return {std::make_shared<Body>(NewTeeReadNopCloser(section), size, std::move(md5)), {}};
}

BodyResult NewBodyFromSizedReader(io::Reader& r, int64_t size) {
  return SizedBody(r, size, true, false);
}

BodyResult NewBodyFromSizedReaderV2(io::Reader& r, int64_t size, bool calcMd5) {
  return SizedBody(r, size, calcMd5, true);
}

}  // namespace tarnwell::jex
