// Request bodies of the cloud API core: Body (a stream with its size, Base64 MD5 and an optional
// sink that sees every byte read) and TeeReadNopCloser (a markable, rewindable stream that copies
// what is read to its sinks and ignores Close), with the NewBodyFrom* constructors.
// Ownership: a Body owns its stream; a file opened by a constructor belongs to the body, a file
// passed in stays the caller's. Neither type is for concurrent use: one body belongs to one call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/io.h"

namespace tarnwell::jex {

class TeeReadNopCloser : public io::ReadSeekCloser {
 public:
  TeeReadNopCloser(std::shared_ptr<io::Reader> reader,
                   std::vector<std::shared_ptr<io::Writer>> writers);

  void AddWriter(std::shared_ptr<io::Writer> w);
  // Reads from the reader and writes what came to every sink in order; the first failing sink
  // ends the read with its count and error.
  Result<size_t> Read(char* p, size_t n) override;
  bool IsSeekable() const { return seeker_ != nullptr; }
  // Forwarded to a seekable reader; otherwise position 0 and no error.
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Error Close() override { return {}; }
  // Remembers the reader's current position as the rewind point (seekable readers only).
  void Mark();
  // Seeks back to the mark and resets every sink that can be reset.
  Error Reset();

  int64_t MarkOffset() const { return mark_; }
  const std::shared_ptr<io::Reader>& Source() const { return reader_; }
  const std::vector<std::shared_ptr<io::Writer>>& Writers() const { return writers_; }

 private:
  std::shared_ptr<io::Reader> reader_;
  io::Seeker* seeker_;  // reader_ as a Seeker, or null
  std::vector<std::shared_ptr<io::Writer>> writers_;
  int64_t mark_ = -1;
};

std::shared_ptr<TeeReadNopCloser> NewTeeReadNopCloser(
    std::shared_ptr<io::Reader> reader, std::vector<std::shared_ptr<io::Writer>> writers = {});

// A reader over bytes that already lie in memory and that something else owns (a part buffer):
// it can hand a stretch of them on to a body without copying them, and it seeks, so a body made
// from it rewinds for a retry. The owner is kept alive by every reader over its bytes.
class SharedBytesReader : public io::ReadSeekCloser {
 public:
  SharedBytesReader(std::shared_ptr<const void> owner, std::string_view bytes)
      : owner_(std::move(owner)), r_(io::BytesReader::View(bytes)) {}
  Result<size_t> Read(char* p, size_t n) override { return r_->Read(p, n); }
  Result<int64_t> Seek(int64_t offset, int whence) override { return r_->Seek(offset, whence); }
  Error Close() override { return {}; }
  // The bytes not yet read.
  std::string_view Rest() const;
  // A reader over the next n bytes (n at most Rest's size), sharing them; this one moves past.
  std::shared_ptr<SharedBytesReader> Take(size_t n);

 private:
  std::shared_ptr<const void> owner_;
  std::shared_ptr<io::BytesReader> r_;
};

class Body : public io::ReadCloser {
 public:
  Body(std::shared_ptr<io::ReadCloser> stream, int64_t size, std::string contentMD5)
      : stream_(std::move(stream)), size_(size), contentMD5_(std::move(contentMD5)) {}

  const std::shared_ptr<io::ReadCloser>& Stream() const { return stream_; }
  void SetStream(std::shared_ptr<io::ReadCloser> stream) { stream_ = std::move(stream); }
  const std::shared_ptr<io::Writer>& Writer() const { return writer_; }
  void SetWriter(std::shared_ptr<io::Writer> w) { writer_ = std::move(w); }
  int64_t Size() const { return size_; }
  void SetSize(int64_t n) { size_ = n; }
  const std::string& ContentMD5() const { return contentMD5_; }
  void SetContentMD5(std::string md5) { contentMD5_ = std::move(md5); }

  // Reads from the stream and copies what came to the writer; a failed copy ends the read with
  // the writer's count and error.
  Result<size_t> Read(char* p, size_t n) override;
  // Closes the stream (and a closable writer); failures are ignored.
  Error Close() override;
  // The writer's running CRC-32 when it is one, else 0.
  uint32_t Crc32() const;
  // The CRC-64 of the body's bytes when whoever made it had already taken it (the bytes were
  // digested as they were read into memory), so a request's check of what it sends need not
  // digest them again. It holds for the Size the body had when it was set; a body whose size is
  // changed afterwards has none.
  void SetKnownCrc64(uint64_t crc) { knownCrc64_ = {crc, size_}; }
  std::optional<uint64_t> KnownCrc64() const {
    if (!knownCrc64_ || knownCrc64_->second != size_) return std::nullopt;
    return knownCrc64_->first;
  }

 private:
  std::shared_ptr<io::ReadCloser> stream_;
  std::shared_ptr<io::Writer> writer_;
  int64_t size_;
  std::string contentMD5_;
  std::optional<std::pair<uint64_t, int64_t>> knownCrc64_;  // the CRC-64 and the size it covers
};

using BodyResult = Result<std::shared_ptr<Body>>;

// The bytes are moved in, never copied; the MD5 is always computed.
BodyResult NewBodyFromBytes(std::string stream);
// Rewindable form: a TeeReadNopCloser over the bytes; MD5 only when calcMd5.
BodyResult NewBodyFromBytesV2(std::string stream, bool calcMd5);
BodyResult NewBodyFromString(std::string str);
BodyResult NewBodyFromStringV2(std::string str, bool calcMd5);
// The opened file is the stream; Close closes it.
BodyResult NewBodyFromFile(const std::string& fname);
// A TeeReadNopCloser over the opened file; Close leaves the file open for a rewind, and the file
// closes when the last holder of the body lets go.
BodyResult NewBodyFromFileV2(const std::string& fname, bool calcMd5);
// size bytes of the caller's open file from off, read by position (the file's own position is
// moved only by the MD5 pass, which leaves it at the start).
BodyResult NewBodyFromSectionFileV2(std::shared_ptr<io::File> file, int64_t off, int64_t size,
                                    bool calcMd5);
// size bytes of r (all of it when negative) copied into memory; fewer bytes fail with io::EOF_.
// A SharedBytesReader holding them hands them over without a copy.
BodyResult NewBodyFromSizedReader(io::Reader& r, int64_t size);
BodyResult NewBodyFromSizedReaderV2(io::Reader& r, int64_t size, bool calcMd5);

}  // namespace tarnwell::jex
