// Capability interfaces of running digests that sit in a byte stream as io::Writer sinks.
// A request body asks its sink for these (dynamic_cast) to report a running checksum or to
// rewind it with the stream. An implementation belongs to one stream: not for concurrent use.
#pragma once

#include <cstdint>

#include "base/io.h"

namespace tarnwell::util {

// A sink that can be set back to its initial state, so a rewound body is digested once.
class Resetter {
 public:
  virtual ~Resetter() = default;
  virtual void Reset() = 0;
};

// A running 32-bit checksum (CRC-32 or CRC-32C) over everything written so far.
class Hash32 : public virtual io::Writer, public Resetter {
 public:
  virtual uint32_t Sum32() const = 0;
};

// A running 64-bit checksum (CRC-64) over everything written so far.
class Hash64 : public virtual io::Writer, public Resetter {
 public:
  virtual uint64_t Sum64() const = 0;
};

}  // namespace tarnwell::util
