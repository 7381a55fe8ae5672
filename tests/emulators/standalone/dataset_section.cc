// The scenario's "dataset" section: a generated data set seeded into the object store's bucket,
// its slices given to the control server's tasks that name it, and its manifest written to
// <data dir>/dataset.json for whoever checks the run from outside.
#include <fstream>

#include "emulators/object_store/dataset.h"
#include "services.h"

namespace tarnwell::emulators::standalone {
namespace {

// Returns false so that a caller can fill why and fail in one statement, return refuse(...).
bool refuse(std::string* why, const std::string& text) {
  *why = "dataset scenario: " + text;
  return false;
}

// An absent key leaves count and size as the plan had them, but a present object replaces both:
// {"count": 3} gives count 3 and size 0. A field of the wrong type throws, which the caller's try
// block turns into a refusal.
bool readCountAndSize(const nlohmann::json& plan, const char* key, int64_t* count, int64_t* size) {
  auto it = plan.find(key);
  if (it == plan.end()) return true;
  if (!it->is_object()) return false;
  *count = it->value("count", int64_t{0});
  *size = it->value("size", int64_t{0});
  return true;
}

}  // namespace

bool ApplyDataSetSection(nlohmann::json& scenario, const std::string& data_dir,
                         std::string* why) {
  auto section = scenario.find("dataset");
  if (section == scenario.end()) return true;
  // This refers into scenario itself. The code below changes only values inside "control", so the
  // reference stays good.
  const nlohmann::json& plan = *section;
  ObjectStoreEmulator* store = RunningObjectStore();
  if (!store) return refuse(why, "the object store does not run");
  if (!plan.is_object()) return refuse(why, "the section is not a JSON object");
  DataSetPlan s;
  // value() throws when a key is present with the wrong type; an absent key takes the fallback.
  try {
    s.bucket = plan.value("bucket", s.bucket);
    s.prefix = plan.value("prefix", s.prefix);
    if (!readCountAndSize(plan, "small", &s.small_count, &s.small_size) ||
        !readCountAndSize(plan, "large", &s.large_count, &s.large_size)) {
      return refuse(why, "\"small\" and \"large\" are objects with count and size");
    }
    s.escaped_name = plan.value("escapedName", false);
    s.missing = plan.value("missing", false);
    s.slice_lines = plan.value("sliceLines", int64_t{0});
    s.unterminated_tail = plan.value("unterminatedTail", false);
    s.seed = plan.value("seed", uint64_t{1});
  } catch (const nlohmann::json::exception& e) {
    return refuse(why, e.what());
  }
  DataSet set;
  std::string reason;
  if (!GenerateDataSet(s, *store, &set, &reason)) return refuse(why, reason);

  for (const auto& id : plan.value("tasks", nlohmann::json::array())) {
    if (!id.is_string()) return refuse(why, "\"tasks\" holds task ids");
    bool found = false;
    auto control = scenario.find("control");
    if (control != scenario.end() && control->is_object() && control->contains("tasks")) {
      for (auto& t : (*control)["tasks"]) {
        // The loop goes on after a match, so control tasks that share an id all get the slices.
        if (!t.is_object() || t.value("taskId", "") != id.get<std::string>()) continue;
        nlohmann::json named = nlohmann::json::array();
        for (size_t i = 0; i < set.slices.size(); ++i) {
          // Names count from 0: task "t1" with two slices gets "t1_0" and "t1_1".
          named.push_back({{"name", id.get<std::string>() + "_" + std::to_string(i)},
                           {"content", set.slices[i]}});
        }
        // Replaces slices the scenario already gave this task.
        t["slices"] = std::move(named);
        found = true;
      }
    }
    if (!found) return refuse(why, "no control task " + id.get<std::string>());
  }
  if (!data_dir.empty()) {
    std::ofstream out(data_dir + "/dataset.json", std::ios::trunc);
    out << DataSetManifest(set) << "\n";
    // A failed open shows here too, since writing to a failed stream does nothing.
    if (!out) return refuse(why, "cannot write " + data_dir + "/dataset.json");
  }
  return true;
}

}  // namespace tarnwell::emulators::standalone
