// One TaskInfo as the task service carries it (four 256-byte key ciphertexts as Base64, the usual
// texts), encoded to JSON text and decoded back: by the record codec (base/json_codec.h, what the
// call path uses) and, as the reference in the same run, by the tree path the call layer used
// before (build an nlohmann tree field by field, dump it; parse it, read the fields from the tree).
// Reported: records per second of each, and the ratio in the reference's counters.
// Run: build-rel/bench/codec_bench/codec_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "common/task_records.h"

namespace {

using namespace tarnwell;
using namespace tarnwell::common;
using nlohmann::json;

// Builds the one record that both benchmarks encode, so their rates compare the same work. Fields
// not assigned here keep the defaults of TaskInfo, and the tree path still visits those it lists.
TaskInfo typical() {
  TaskInfo t;
  t.SrcType = 6;
  t.SrcAkEncrypt = std::string(256, 'a');  // RSA-2048 ciphertexts
  t.SrcSkEncrypt = std::string(256, 'b');
  t.DstAkEncrypt = std::string(256, 'c');
  t.DstSkEncrypt = std::string(256, 'd');
  t.SrcEndpoint = "https://s3.eu-west-1.amazonaws.com";
  t.SrcBucketName = "source-bucket";
  t.SrcObjectName = "data/2024/06/part-00017.parquet";
  t.SrcRegion = "eu-west-1";
  t.DstEndpoint = "ruk.example.internal";
  t.DstBucketName = "destination-bucket";
  t.DstRegion = "region-1";
  t.DstPrefix = "migrated/";
  t.EncryptionType = 1;
  t.MigTaskInfoID = "mig-0001";
  t.TaskID = "_source-bucket_data/2024/06/part-00017.parquet_1700000000_3f2a";
  t.ObjectSize = 1 << 20;
  t.ListObjectCRC64 = "12345678901234567890";
  t.ListObjectMD5 = "9e107d9d372bb6826bd81d3542a419d6";
  t.MTime = "2024-06-01T00:00:00Z";
  t.EnableCRC64ECMAValidation = true;
  return t;
}

// ---- the reference: the tree path, field by field

template <class T, class V>
void visit(T& t, V& v) {
  // One field list serves both directions: encoding passes a const TaskInfo with TreeEncoder,
  // decoding a mutable one with TreeDecoder. A field left out here would keep its default after
  // decoding, and the round-trip check would notice only if typical() gives it another value.
  v("Type", t.Type);
  v("SrcType", t.SrcType);
  v("DstType", t.DstType);
  v("SrcAk", t.SrcAk);
  v("SrcSk", t.SrcSk);
  v("SrcStsToken", t.SrcStsToken);
  // Ciphertexts are raw bytes that need not be valid UTF-8, which JSON strings require, so they
  // take the Base64 route. With padding, 256 bytes become 344 characters.
  v.bytes("SrcAkEncrypt", t.SrcAkEncrypt);
  v.bytes("SrcSkEncrypt", t.SrcSkEncrypt);
  v.bytes("SrcStsTokenEncrypt", t.SrcStsTokenEncrypt);
  v("SrcEndpoint", t.SrcEndpoint);
  v("SrcBucketName", t.SrcBucketName);
  v("SrcObjectName", t.SrcObjectName);
  v("SrcRegion", t.SrcRegion);
  v("SrcStorageClass", t.SrcStorageClass);
  v("SrcPrefix", t.SrcPrefix);
  v("DstAk", t.DstAk);
  v("DstSk", t.DstSk);
  v.bytes("DstAkEncrypt", t.DstAkEncrypt);
  v.bytes("DstSkEncrypt", t.DstSkEncrypt);
  v("DstSessionToken", t.DstSessionToken);
  v("DstEndpoint", t.DstEndpoint);
  v("DstBucketName", t.DstBucketName);
  v("DstObjectName", t.DstObjectName);
  v("DstRegion", t.DstRegion);
  v("DstPrefix", t.DstPrefix);
  v("DstStorageClass", t.DstStorageClass);
  v("DstBucketStorageClass", t.DstBucketStorageClass);
  v("DstACL", t.DstACL);
  v("EncryptionType", t.EncryptionType);
  v("MigTaskInfoID", t.MigTaskInfoID);
  v("TaskID", t.TaskID);
  v("UserID", t.UserID);
  v("Strategy", t.Strategy);
  v("RequestID", t.RequestID);
  v("ObjectSize", t.ObjectSize);
  v("RUKObjectSize", t.RUKObjectSize);
  v("ObjectCRC64", t.ObjectCRC64);
  v("ListObjectCRC64", t.ListObjectCRC64);
  v("RUKObjectCRC64", t.RUKObjectCRC64);
  v("ObjectMD5", t.ObjectMD5);
  v("ListObjectMD5", t.ListObjectMD5);
  v("RUKObjectMD5", t.RUKObjectMD5);
  v("MTime", t.MTime);
  v("SrcObjectURL", t.SrcObjectURL);
  v("ErrTask", t.ErrTask);
  v("EnableCRC64ECMAValidation", t.EnableCRC64ECMAValidation);
  v("EnableMD5Validation", t.EnableMD5Validation);
}

struct TreeEncoder {
  json& j;
  template <class F>
  void operator()(const char* key, const F& f) {
    j[key] = f;
  }
  void bytes(const char* key, const std::string& b) { j[key] = base64::Encode(b); }
};

// Decoding does not stop at a bad field: the flag stays set while the remaining fields are read,
// so the caller checks it once after visit().
struct TreeDecoder {
  const json& j;
  bool bad = false;
  template <class F>
  void operator()(const char* key, F& f) {
    auto it = j.find(key);
    // An absent or null key is not an error; the field keeps the value it had.
    if (it == j.end() || it->is_null()) return;
    // bool must be tested before the integral branch, because std::is_integral_v<bool> is true and
    // JSON true would otherwise be rejected as a non-integer.
    if constexpr (std::is_same_v<F, bool>) {
      if (!it->is_boolean()) bad = true; else f = it->template get<bool>();
    } else if constexpr (std::is_integral_v<F>) {
      // A number written as 1.0 is parsed as floating point and so counts as bad here.
      if (!it->is_number_integer()) bad = true; else f = it->template get<F>();
    } else {
      if (!it->is_string()) bad = true; else f = it->template get<std::string>();
    }
  }
  void bytes(const char* key, std::string& b) {
    // The text is read through the string branch above, so a value of the wrong type sets the flag
    // there; the target is replaced only when decoding succeeds.
    std::string text;
    (*this)(key, text);
    auto [raw, err] = base64::Decode(text);
    if (err) bad = true; else b = std::move(raw);
  }
};

void BM_TaskInfoCodec(benchmark::State& state) {
  const TaskInfo t = typical();
  size_t bytes = 0;
  for (auto _ : state) {
    // Text and result are new in each iteration, so their allocations are timed and no value from
    // an earlier round can hide a field that was not decoded.
    std::string text;
    (void)AppendJson(text, t);
    TaskInfo back;
    // The comparison is inside the timed loop here and in the reference, so both rates include its
    // cost.
    if (DecodeJson(text, back) || !(back == t)) state.SkipWithError("round trip");
    bytes = text.size();
    benchmark::DoNotOptimize(back);
  }
  // kIsRate divides the count by the measured time: 50,000 iterations in 0.5 s show as 100,000
  // records/s.
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TaskInfoCodec);

void BM_TaskInfoTreeReference(benchmark::State& state) {
  const TaskInfo t = typical();
  for (auto _ : state) {
    json j = json::object();
    TreeEncoder e{j};
    visit(t, e);
    // The default nlohmann object keeps its keys sorted, so the text does not follow the order of
    // visit(); decoding looks fields up by key and does not depend on it.
    std::string text = j.dump();
    json parsed = json::parse(text);
    TaskInfo back;
    // The decoder holds only a reference, so the parsed tree has to outlive it.
    TreeDecoder d{parsed};
    visit(back, d);
    if (d.bad || !(back == t)) state.SkipWithError("round trip");
    benchmark::DoNotOptimize(back);
  }
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TaskInfoTreeReference);

}  // namespace

BENCHMARK_MAIN();
