// The set-up the object-store benchmarks share: a run directory under TMPDIR (TMPDIR=/dev/shm
// keeps the disk out of a measurement), the object store emulator in a forked child so that the
// peak resident memory a benchmark reports is its own, and one exit path that stops the child and
// removes the directory. Call StartStore before the benchmark starts any thread (it forks).
#pragma once

#include <cstdint>
#include <string>

namespace tarnwell::bench {

// Makes "<TMPDIR or /tmp>/<program>_XXXXXX" and returns it; program also prefixes Fail's text.
const std::string& BeginRun(const std::string& program);
// Starts the emulator in a child with its objects under dir (made if missing), credentials
// "AK"/"SK", digests and MD5 off (CRC-64 and CRC-32C on); returns its port.
int StartStore(const std::string& dir);
// Stops the child and removes the run directory; safe to call more than once.
void EndRun();
// Prints "<program>: what", ends the run and exits with status 1.
[[noreturn]] void Fail(const std::string& what);

// The process's peak resident memory in MiB.
double PeakRssMiB();
// Writes size bytes of a pattern that differs in every MiB (a part stored at the wrong offset
// shows in a comparison) to path.
void MakePatternFile(const std::string& path, int64_t size);

}  // namespace tarnwell::bench
