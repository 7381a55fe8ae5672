#include "filterlog/core/record.h"

#include <algorithm>
#include <cctype>
#include <cstring>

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
    char* p = static_cast<char*>(::operator new(bytes + extra));
    *tail = p + bytes;
    return reinterpret_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { ::operator delete(static_cast<void*>(p)); }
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
  std::memcpy(p, source.text.data(), source.text.size());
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
