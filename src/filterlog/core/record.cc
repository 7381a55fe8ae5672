#include "filterlog/core/record.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>

#include "base/mutex.h"

namespace tarnwell::filterlog::core {

namespace {
constexpr std::string_view kAbbrev[] = {"FNST", "FINE", "DEBG", "TRAC",
                                        "INFO", "WARN", "EROR", "CRIT"};
constexpr std::string_view kFormal[] = {"FINEST", "FINE", "DEBUG", "TRACE",
                                        "INFO",   "WARN", "ERROR", "CRITICAL"};
}  // namespace

std::string_view String(LevelType level) {
  int i = static_cast<int>(level);
  return i >= 0 && i < 8 ? kAbbrev[i] : "UNKNOWN";
}

std::string_view FormalName(LevelType level) {
  int i = static_cast<int>(level);
  return i >= 0 && i < 8 ? kFormal[i] : "UNKNOWN";
}

LevelType StringToLevel(std::string_view name) {
  std::string up(name);
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (up == "DEBUG") return DEBUG;
  if (up == "TRACE") return TRACE;
  if (up == "INFO") return INFO;
  if (up == "WARNING") return WARNING;
  if (up == "ERROR") return ERROR;
  if (up == "CRITICAL") return CRITICAL;
  return INFO;
}

namespace {

// Record memory. A record is built in the logging thread and freed in a writer's thread; with a
// general allocator that crossing makes both threads fight over the same heap lock for every
// record. So each logging thread keeps a pool of fixed-size blocks, and a writer thread hands a
// block back by pushing it on its pool's return list (one atomic exchange, no lock); the pool's
// thread takes the whole list back when its own list runs dry. Larger records use the heap.
constexpr size_t kBlockSize = 512;
constexpr size_t kPoolKeep = 256;  // blocks a pool keeps before giving extras back to the heap

struct Pool;
struct alignas(16) BlockHeader {
  BlockHeader* next;
  Pool* owner;  // null: from the heap
};

struct Pool {
  std::atomic<BlockHeader*> returned{nullptr};
  BlockHeader* free = nullptr;  // owner thread only
  size_t free_count = 0;        // owner thread only
};

// Pools outlive their threads: a thread that ends leaves its pool to the next thread. Made on
// first use and never destroyed, so that records may be built from any other file's static
// initialiser and from threads that run while the process ends.
struct SparePools {
  Mutex mu;
  std::vector<Pool*> pools GUARDED_BY(mu);
};
SparePools& spares() {
  static SparePools* const s = new SparePools();
  return *s;
}

// Set when the thread's pool has gone back to the spare list; a record built after that (from
// the destructor of another thread-local object) uses the heap, since the pool may already
// belong to another thread. A trivial thread-local stays readable to the thread's very end.
thread_local bool pool_gone = false;

struct PoolHandle {
  Pool* pool;
  PoolHandle() {
    SparePools& s = spares();
    MutexLock lk(s.mu);
    if (!s.pools.empty()) {
      pool = s.pools.back();
      s.pools.pop_back();
    } else {
      pool = new Pool();
    }
  }
  ~PoolHandle() {
    pool_gone = true;
    SparePools& s = spares();
    MutexLock lk(s.mu);
    s.pools.push_back(pool);
  }
};

void* allocBlock(size_t bytes) {
  if (bytes + sizeof(BlockHeader) > kBlockSize || pool_gone) {
    auto* h = static_cast<BlockHeader*>(::operator new(bytes + sizeof(BlockHeader)));
    h->owner = nullptr;
    return h + 1;
  }
  thread_local PoolHandle handle;
  Pool* pool = handle.pool;
  if (pool->free == nullptr) {
    BlockHeader* list = pool->returned.exchange(nullptr, std::memory_order_acquire);
    while (list != nullptr) {
      BlockHeader* next = list->next;
      if (pool->free_count < kPoolKeep) {
        list->next = pool->free;
        pool->free = list;
        ++pool->free_count;
      } else {
        ::operator delete(static_cast<void*>(list));
      }
      list = next;
    }
  }
  BlockHeader* h = pool->free;
  if (h != nullptr) {
    pool->free = h->next;
    --pool->free_count;
  } else {
    h = static_cast<BlockHeader*>(::operator new(kBlockSize));
  }
  h->owner = pool;
  return h + 1;
}

void freeBlock(void* p) {
  BlockHeader* h = static_cast<BlockHeader*>(p) - 1;
  Pool* pool = h->owner;
  if (pool == nullptr) {
    ::operator delete(static_cast<void*>(h));
    return;
  }
  BlockHeader* head = pool->returned.load(std::memory_order_relaxed);
  do {
    h->next = head;
  } while (!pool->returned.compare_exchange_weak(head, h, std::memory_order_release,
                                                 std::memory_order_relaxed));
}

// Allocates the shared_ptr control block (which holds the record) with room for the texts
// behind it; tail receives where that room begins.
template <class T>
struct TailAllocator {
  using value_type = T;
  size_t extra;
  char** tail;
  TailAllocator(size_t e, char** t) : extra(e), tail(t) {}
  template <class U>
  TailAllocator(const TailAllocator<U>& o) : extra(o.extra), tail(o.tail) {}  // NOLINT
  T* allocate(size_t n) {
    size_t bytes = n * sizeof(T);
    char* p = static_cast<char*>(allocBlock(bytes + extra));
    *tail = p + bytes;
    return reinterpret_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { freeBlock(p); }
  template <class U>
  bool operator==(const TailAllocator<U>&) const {
    return true;
  }
};

size_t digits(int v) {
  size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

}  // namespace

RecordPtr NewRecord(LevelType level, std::chrono::system_clock::time_point created,
                    SourceText source, std::string_view message,
                    std::optional<std::string_view> binary) {
  size_t src_len = source.text.size() + (source.line >= 0 ? 1 + digits(source.line) : 0);
  size_t extra = src_len + message.size() + (binary ? binary->size() : 0);
  char* tail = nullptr;
  auto rec = std::allocate_shared<LogRecord>(TailAllocator<LogRecord>(extra, &tail));
  rec->Level = level;
  rec->Created = created;
  char* p = tail;
  // An empty view may have no data at all; memcpy must never see a null source.
  if (!source.text.empty()) std::memcpy(p, source.text.data(), source.text.size());
  if (source.line >= 0) {
    p[source.text.size()] = ':';
    char* end = p + src_len;
    int v = source.line;
    do {
      *--end = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
  }
  rec->Source = std::string_view(p, src_len);
  p += src_len;
  if (!message.empty()) std::memcpy(p, message.data(), message.size());
  rec->Message = std::string_view(p, message.size());
  p += message.size();
  if (binary) {
    if (!binary->empty()) std::memcpy(p, binary->data(), binary->size());
    rec->Binary = std::string_view(p, binary->size());
  }
  return rec;
}

void FilterTable::Set(std::string name, Filter filter) {
  for (auto& f : filters_) {
    if (f.first == name) {
      f.second = std::move(filter);
      return;
    }
  }
  filters_.emplace_back(std::move(name), std::move(filter));
}

const Filter* FilterTable::Get(std::string_view name) const {
  for (const auto& f : filters_) {
    if (f.first == name) return &f.second;
  }
  return nullptr;
}

std::vector<std::string> FilterTable::Names() const {
  std::vector<std::string> out;
  for (const auto& f : filters_) out.push_back(f.first);
  std::sort(out.begin(), out.end());
  return out;
}

void FilterTable::Sync() const {
  for (const auto& f : filters_) {
    if (f.second.Writer) f.second.Writer->Sync();
  }
}

}  // namespace tarnwell::filterlog::core
