// A generated migration data set: objects of given counts and sizes seeded into a bucket of the
// object store emulator, and the object-list slices that name them, in the agent's default line
// format ("<name escaped as a query component>,STANDARD,<size>"). The end-to-end test, the demo
// and the end-to-end benchmark share it, so they move the same shapes of data: small and
// multipart-sized objects, one name that only survives correct unescaping, one listed object the
// bucket lacks, and a last slice whose final line has no newline.
//
// The bytes are a function of (seed, object index), so a checker can regenerate them instead of
// keeping them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwell::emulators {

class ObjectStoreEmulator;

struct DataSetPlan {
  std::string bucket = "src";
  std::string prefix = "data/";  // every generated name begins with it
  int64_t small_count = 0, small_size = 0;
  int64_t large_count = 0, large_size = 0;
  bool escaped_name = false;  // one more small object whose name holds a space, "+", "%", ...
  bool missing = false;       // one more line, naming an object the bucket does not hold
  int64_t slice_lines = 0;    // lines per slice; 0 or less: a single slice
  bool unterminated_tail = false;  // the last slice ends without a newline
  uint64_t seed = 1;
};

struct DataSetObject {
  std::string key;        // the object's name in the bucket
  std::string list_name;  // as the list line carries it (escaped)
  int64_t size = 0;
  uint64_t crc64 = 0;    // CRC-64/XZ of the bytes, as the store computed it; 0 when missing
  bool present = true;   // false: listed, but not in the bucket
  int64_t index = 0;     // the generator's index (for DataSetBytes)
};

struct DataSet {
  std::vector<DataSetObject> objects;  // in list order
  std::vector<std::string> slices;     // the slice files' contents, in order
  int64_t present_bytes = 0;           // the bytes of the objects the bucket holds
};

// The bytes of object `index` of a data set made with `seed`.
std::string DataSetBytes(uint64_t seed, int64_t index, int64_t size);

// Letters, digits and -_.~ stay, a space becomes "+", every other byte %XX. Written apart from
// the agent's own escaping, so a fault on either side shows as a failed transfer.
std::string QueryComponentEscape(const std::string& s);

// Seeds the objects into the store and builds the slices. False with the reason when a plan field
// is out of range or the store refused an object.
bool GenerateDataSet(const DataSetPlan& plan, ObjectStoreEmulator& store, DataSet* out,
                     std::string* why);

// The data set as JSON (objects with key, listName, size, crc64 as a decimal text, present,
// index), for programs that check a run from outside.
std::string DataSetManifest(const DataSet& set);

}  // namespace tarnwell::emulators
