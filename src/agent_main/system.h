// What the program entry asks of the operating system: the processor limit, the machine's
// available memory, the reclamation of freed heap memory, and the address a worker reports.
// Functions only; each is safe from any thread (SetMaxCpus belongs before other threads start).
#pragma once

#include <ifaddrs.h>

#include <cstdint>
#include <string>

#include "base/error_value.h"

namespace tarnwell::agent_main {

// Lets at most n threads of the process run program code at once, by narrowing the processor
// affinity of every thread to the first n processors the caller may use (threads made later
// inherit it). Nothing changes when n is at least the number of those processors.
Error SetMaxCpus(int64_t n);

// The machine's available memory in bytes ("MemAvailable" of /proc/meminfo, or the file given).
Result<int64_t> AvailableMemory(const std::string& meminfo = "/proc/meminfo");

// Hands heap memory that is free but still held by the allocator back to the system.
void ReleaseFreeMemory();

// The address a worker reports to its agent: the first IPv4 address of an interface that is
// up and not loopback, else "0.0.0.0". The second form reads a given interface list.
std::string LocalIPv4();
std::string FirstIPv4(const struct ifaddrs* list);

}  // namespace tarnwell::agent_main
