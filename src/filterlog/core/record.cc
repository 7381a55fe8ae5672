#include "filterlog/core/record.h"

#include <algorithm>
#include <cctype>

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
