#include "agent_main/system.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/errors.h"
#include "base/strings.h"

namespace tarnwell::agent_main {

Error SetMaxCpus(int64_t n) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    return errors::Errorf("read processor affinity: %s", std::strerror(errno));
  }
  // Zero or a negative n means no limit. Past this line n is below the allowed count, so the loop
  // finds exactly n processors.
  if (n <= 0 || n >= CPU_COUNT(&allowed)) return {};
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  int64_t taken = 0;
  // Takes the lowest-numbered allowed processors: with {2, 3, 6, 7} allowed and n = 2, chosen
  // becomes {2, 3}.
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &chosen);
    ++taken;
  }
  if (::sched_setaffinity(0, sizeof chosen, &chosen) != 0) {
    return errors::Errorf("set processor affinity: %s", std::strerror(errno));
  }
  // Threads made later inherit the set from their creator, but libraries may have started some
  // before main: those get it too.
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) {
    return errors::Errorf("list threads in /proc/self/task: %s", std::strerror(errno));
  }
  // The calling thread was limited above, so the loop skips it.
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  Error err;
  while (const struct dirent* entry = ::readdir(tasks)) {
    // The entries "." and ".." are not numbers and drop out through perr.
    auto [tid, perr] = strings::ParseInt(entry->d_name);
    if (perr || tid == self) continue;
    // A thread that ended meanwhile is no longer there to limit.
    if (::sched_setaffinity(static_cast<pid_t>(tid), sizeof chosen, &chosen) != 0 &&
        errno != ESRCH && !err) {
      // Only the first failure is kept, and the loop goes on so that the remaining threads are
      // still limited.
      err = errors::Errorf("set processor affinity of thread %d: %s", tid, std::strerror(errno));
    }
  }
  ::closedir(tasks);
  return err;
}

Result<int64_t> AvailableMemory(const std::string& meminfo) {
  std::ifstream in(meminfo);
  if (!in) return {0, errors::Errorf("open %s: %s", meminfo, std::strerror(errno))};
  std::string line;
  while (std::getline(in, line)) {
    if (!strings::HasPrefix(line, "MemAvailable:")) continue;
    std::vector<std::string> f = strings::Fields(line);
    if (f.size() < 2) break;
    auto [kb, err] = strings::ParseInt(f[1]);
    if (err) return {0, errors::Errorf("read %s: %w", meminfo, err)};
    // The file counts in units of 1024 bytes: "MemAvailable: 2048 kB" returns 2097152.
    return {kb * 1024, {}};
  }
  return {0, errors::Errorf("read %s: no MemAvailable line", meminfo)};
}

// Present when the program is linked with tcmalloc, whose free memory malloc_trim cannot see.
extern "C" void MallocExtension_ReleaseFreeMemory(void) __attribute__((weak));

void ReleaseFreeMemory() {
  // The symbol is weak, so its address is null when no linked library defines it.
  if (MallocExtension_ReleaseFreeMemory != nullptr) {
    MallocExtension_ReleaseFreeMemory();
  } else {
    ::malloc_trim(0);
  }
}

std::string FirstIPv4(const struct ifaddrs* list) {
  for (const struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    const auto* sin = reinterpret_cast<const struct sockaddr_in*>(it->ifa_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
    return text;
  }
  return "0.0.0.0";
}

std::string LocalIPv4() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "0.0.0.0";
  // The address is copied into a string before the list is freed.
  std::string ip = FirstIPv4(list);
  ::freeifaddrs(list);
  return ip;
}

}  // namespace tarnwell::agent_main
