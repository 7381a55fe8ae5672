/*
 * Builds a reproducible set of test objects, stores them in the emulator and writes the list
 * slices that name them. GenerateDataSet works in passes: it first fixes the order of all objects,
 * then seeds each present one and reads its checksum back, and last cuts the lines into slices. An
 * object's bytes depend on its index, not on its place in the list, so entries can be inserted
 * without changing the others' content.
 */
#include "emulators/object_store/dataset.h"

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "emulators/object_store/object_store_emulator.h"

namespace tarnwell::emulators {
namespace {

// One step of the SplitMix64 generator: state moves on by a constant and a mixed copy of it is
// returned, so repeated calls yield one sequence. Unsigned overflow wraps by definition.
uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Leading zeros make names sort as text in numeric order up to 999999: 7 gives "000007.bin".
std::string numbered(const std::string& prefix, const char* dir, int64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%06lld.bin", static_cast<long long>(i));
  return prefix + dir + buf;
}

}  // namespace

// Size must be 0 or more. A size of 10 takes one whole word and two bytes of the next, copied in
// the machine's byte order.
std::string DataSetBytes(uint64_t seed, int64_t index, int64_t size) {
  std::string out(static_cast<size_t>(size), '\0');
  uint64_t state = seed * 0xD1B54A32D192ED03ull + static_cast<uint64_t>(index);
  size_t i = 0;
  for (; i + 8 <= out.size(); i += 8) {
    uint64_t v = splitmix64(state);
    std::memcpy(&out[i], &v, 8);
  }
  if (i < out.size()) {
    uint64_t v = splitmix64(state);
    std::memcpy(&out[i], &v, out.size() - i);
  }
  return out;
}

std::string QueryComponentEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps bytes above 127 positive for isalnum and the shift: 0xC3 becomes "%C3".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// On false, out is untouched, but objects seeded before the failure stay in the store.
bool GenerateDataSet(const DataSetPlan& plan, ObjectStoreEmulator& store, DataSet* out,
                     std::string* why) {
  if (plan.bucket.empty() || plan.small_count < 0 || plan.large_count < 0 ||
      plan.small_size < 0 || plan.large_size < 0) {
    *why = "a data set needs a bucket and counts and sizes of 0 or more";
    return false;
  }
  DataSet set;
  // Large objects spread evenly among the small ones, so every slice mixes both.
  std::vector<DataSetObject> order;
  int64_t index = 0;
  // With 10 small and 2 large objects gap is 3, so a large one follows the third and the sixth
  // small one. With 2 small and 3 large it is 0, and the large ones all come first.
  const int64_t gap = plan.small_count / (plan.large_count + 1);
  int64_t small = 0, large = 0;
  while (small < plan.small_count || large < plan.large_count) {
    bool take_large = large < plan.large_count &&
                      (small >= plan.small_count || (gap > 0 && small == gap * (large + 1)) ||
                       gap == 0);
    DataSetObject o;
    o.index = index++;
    if (take_large) {
      o.key = numbered(plan.prefix, "large/", large++);
      o.size = plan.large_size;
    } else {
      o.key = numbered(plan.prefix, "small/", small++);
      o.size = plan.small_size;
    }
    order.push_back(std::move(o));
  }
  auto insertAt = [&](size_t pos, DataSetObject o) {
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(std::min(pos, order.size())),
                 std::move(o));
  };
  if (plan.escaped_name) {
    DataSetObject o;
    o.index = index++;
    // The literal "%20" must be listed as "%2520"; a reader that unescapes twice would look for
    // another name.
    o.key = plan.prefix + "escaped name/a+b%20c&d=e\xc3\xbc #1.txt";
    o.size = plan.small_size > 0 ? plan.small_size : 1;
    insertAt(order.size() / 2, std::move(o));
  }
  if (plan.missing) {
    DataSetObject o;
    o.index = index++;
    o.key = plan.prefix + "missing/absent.bin";
    o.size = plan.small_size;
    o.present = false;
    // Before the last line, so the unterminated tail names an object that is there.
    insertAt(order.empty() ? 0 : order.size() - 1, std::move(o));
  }
  for (DataSetObject& o : order) {
    o.list_name = QueryComponentEscape(o.key);
    if (!o.present) continue;
    if (!store.Seed(plan.bucket, o.key, DataSetBytes(plan.seed, o.index, o.size))) {
      *why = "the store refused " + o.key;
      return false;
    }
    auto info = store.Object(plan.bucket, o.key);
    if (!info) {
      *why = "the store lost " + o.key;
      return false;
    }
    o.crc64 = info->crc64;
    set.present_bytes += o.size;
  }
  // Five lines with slice_lines at 2 give slices of 2, 2 and 1 lines.
  const size_t per = plan.slice_lines > 0 ? static_cast<size_t>(plan.slice_lines) : order.size();
  for (size_t i = 0; i < order.size(); ++i) {
    if (i % std::max<size_t>(per, 1) == 0) set.slices.emplace_back();
    set.slices.back() += order[i].list_name + ",STANDARD," + std::to_string(order[i].size) + "\n";
  }
  if (plan.unterminated_tail && !set.slices.empty()) set.slices.back().pop_back();
  set.objects = std::move(order);
  *out = std::move(set);
  return true;
}

std::string DataSetManifest(const DataSet& set) {
  nlohmann::ordered_json objects = nlohmann::ordered_json::array();
  for (const DataSetObject& o : set.objects) {
    nlohmann::ordered_json j;
    j["key"] = o.key;
    j["listName"] = o.list_name;
    j["size"] = o.size;
    // Text, because JSON readers that hold numbers as doubles lose digits above 2^53.
    j["crc64"] = std::to_string(o.crc64);
    j["present"] = o.present;
    j["index"] = o.index;
    objects.push_back(std::move(j));
  }
  nlohmann::ordered_json doc;
  doc["objects"] = std::move(objects);
  doc["presentBytes"] = set.present_bytes;
  doc["slices"] = static_cast<int64_t>(set.slices.size());
  return doc.dump(1);
}

}  // namespace tarnwell::emulators
