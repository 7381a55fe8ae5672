#include "agent/control_records.h"

#include <concepts>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "base/strfmt.h"
#include "jex/response.h"
#include "util/util.h"

namespace tarnwell::agent {
namespace {

using Json = nlohmann::ordered_json;

// Field tags: a byte field travels as Base64 (and is an encrypted key, so log forms hide it); an
// omit-empty field is left out of the JSON while empty; a secret is masked in log forms; a link
// loses its query (a signature) in log forms.
template <class S>
struct BytesField {
  S& v;
};
template <class S>
struct OmitEmpty {
  S& v;
};
template <class S>
struct Secret {
  S& v;
};
template <class S>
struct Link {
  S& v;
};
template <class S>
BytesField<S> bytes(S& v) {
  return {v};
}
template <class S>
OmitEmpty<S> omitEmpty(S& v) {
  return {v};
}
template <class S>
Secret<S> secret(S& v) {
  return {v};
}
template <class S>
Link<S> link(S& v) {
  return {v};
}

// Each record lists its wire keys once; the writer, the reader and the log form walk that list.
template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

template <RecordOf<AgentInitializationConfig> R, class F>
void fields(R& r, F&& f) {
  f("taskIdList", r.TaskIDList);
}

template <RecordOf<FailedTaskItem> R, class F>
void fields(R& r, F&& f) {
  f("objectName", r.ObjectName);
  f("size", r.Size);
  f("storageClass", r.StorageClass);
  f("errInfo", omitEmpty(r.ErrInfo));
  f("objectCRC64", omitEmpty(r.ObjectCRC64));
  f("rukObjectCRC64", omitEmpty(r.RUKObjectCRC64));
  f("objectMD5", omitEmpty(r.ObjectMD5));
  f("rukObjectMD5", omitEmpty(r.RUKObjectMD5));
  f("dstBucket", omitEmpty(r.DstBucket));
  f("dstObject", omitEmpty(r.DstObject));
  f("mTime", omitEmpty(r.MTime));
  f("result", r.Result);
  f("retCode", r.RetCode);
}

template <RecordOf<UpdateTaskReqItem> R, class F>
void fields(R& r, F&& f) {
  f("name", r.Name);
  f("taskId", r.TaskID);
  f("finishedCount", r.FinishedCount);
  f("failedCount", r.FailedCount);
  f("totalBytes", r.TotalBytes);
  f("totalFinishedBytes", r.TotalFinishedBytes);
  f("realFinishedBytes", r.RealFinishedBytes);
  f("totalValidationFinishedCount", r.TotalValidationFinishedCount);
  f("totalValidationFinishedBytes", r.TotalValidationFinishedBytes);
  f("totalValidationFailedCount", r.TotalValidationFailedCount);
  f("offset", r.Offset);
  f("sliceDispatchDone", r.SliceDispatchDone);
  f("dispatchDone", r.DispatchDone);
  f("needUpdateListUrl", r.NeedUpdateListURL);
  f("failedTasks", r.FailedTasks);
}

template <RecordOf<AgentUpdateReqConfig> R, class F>
void fields(R& r, F&& f) {
  f("taskUpdateInfo", r.TaskUpdateInfo);
  f("agentToken", secret(r.AgentToken));
}

template <RecordOf<AgentFileSystemNotify> R, class F>
void fields(R& r, F&& f) {
  f("sliceIndexNum", r.SliceIndexNum);
  f("totalCount", r.TotalCount);
  f("totalBytes", r.TotalBytes);
  f("fsListDone", r.FsListDone);
  f("taskId", r.TaskID);
  f("dstBucket", r.DstBucket);
}

template <RecordOf<AgentQuitReqConfig> R, class F>
void fields(R& r, F&& f) {
  f("agentToken", secret(r.AgentToken));
}

template <RecordOf<AgentGetUploadSTSReq> R, class F>
void fields(R& r, F&& f) {
  f("expirationTime", r.ExpirationTime);
  f("taskId", r.TaskID);
  f("region", r.Region);
}

template <RecordOf<TaskInfoItem> R, class F>
void fields(R& r, F&& f) {
  f("name", r.Name);
  f("taskId", r.TaskID);
  f("runningStatus", r.RunningStatus);
  f("migrationDone", r.MigrationDone);
  f("strategy", r.Strategy);
  f("SrcAkEncrypt", bytes(r.SrcAkEncrypt));
  f("SrcSkEncrypt", bytes(r.SrcSkEncrypt));
  f("srcProvider", r.SrcProvider);
  f("srcBucket", r.SrcBucket);
  f("srcPrefix", r.SrcPrefix);
  f("srcEndpoint", r.SrcEndpoint);
  f("srcRegion", r.SrcRegion);
  f("urlList", link(r.SrcObjectURL));
  f("DstAkEncrypt", bytes(r.DstAkEncrypt));
  f("DstSkEncrypt", bytes(r.DstSkEncrypt));
  f("dstSessionToken", secret(r.DstSessionToken));
  f("dstBucket", r.DstBucket);
  f("dstPrefix", r.DstPrefix);
  f("dstEndpoint", r.DstEndpoint);
  f("dstDataProvider", r.DstDataProvider);
  f("dstRegion", r.DstRegion);
  f("dstAcl", r.DstACL);
  f("dstStorageClass", r.DstStorageClass);
  f("dstBucketStorageClass", r.DstBucketStorageClass);
  f("totalCount", r.TotalCount);
  f("totalBytes", r.TotalBytes);
  f("totalFinishedBytes", r.TotalFinishedBytes);
  f("realFinishedBytes", r.RealFinishedBytes);
  f("finishedCount", r.FinishedCount);
  f("failedCount", r.FailedCount);
  f("totalValidationFinishedCount", r.TotalValidationFinishedCount);
  f("totalValidationFinishedBytes", r.TotalValidationFinishedBytes);
  f("totalValidationFailedCount", r.TotalValidationFailedCount);
  f("listFileSliceUrl", link(r.ListFileSliceURL));
  f("listFileSliceName", r.ListFileSliceName);
  f("listFileSliceIndex", r.ListFileSliceIndex);
  f("offset", r.Offset);
  f("dispatchDone", r.DispatchDone);
  f("dailyStartTime", r.DailyStartTime);
  f("dailyEndTime", r.DailyEndTime);
  f("keepPath", r.KeepPath);
  f("fileSystemListDone", r.FileSystemListDone);
  f("srcObjectStartTime", r.SrcObjectStartTime);
  f("srcObjectEndTime", r.SrcObjectEndTime);
  f("notIncludeConfig", r.NotIncludeConfig);
  f("enableCRC64ECMAValidation", r.EnableCRC64ECMAValidation);
  f("enableMD5Validation", r.EnableMD5Validation);
}

template <RecordOf<AgentInitResBody> R, class F>
void fields(R& r, F&& f) {
  f("message", r.Message);
  f("statusCode", r.StatusCode);
  f("result", r.Result);
  f("totalCount", r.TotalCount);
  f("agentToken", secret(r.AgentToken));
}

template <RecordOf<AgentListTaskResBody> R, class F>
void fields(R& r, F&& f) {
  f("message", r.Message);
  f("statusCode", r.StatusCode);
  f("result", r.Result);
  f("totalCount", r.TotalCount);
}

template <RecordOf<UpdateResItem> R, class F>
void fields(R& r, F&& f) {
  f("name", r.Name);
  f("taskId", r.TaskID);
  f("dispatchDone", r.DispatchDone);
  f("nextSliceFileName", r.NextSliceFileName);
  f("nextSliceFileUrl", link(r.NextSliceFileURL));
  f("nextUrlValid", r.NextURLValid);
  f("statusCode", r.StatusCode);
}

template <RecordOf<AgentUpdateResBody> R, class F>
void fields(R& r, F&& f) {
  f("message", r.Message);
  f("statusCode", r.StatusCode);
  f("result", r.Result);
  f("totalCount", r.TotalCount);
}

template <RecordOf<FileSystemFetchStatus> R, class F>
void fields(R& r, F&& f) {
  f("fileName", r.FileName);
  f("fileUrl", link(r.FileURL));
  f("fetchDone", r.FetchDone);
}

template <RecordOf<AgentFileSystemNotifyResBody> R, class F>
void fields(R& r, F&& f) {
  f("message", r.Message);
  f("statusCode", r.StatusCode);
  f("allFetchDone", r.AllFetchDone);
  f("fetchStatus", r.FetchStatus);
}

template <RecordOf<AgentGetUploadSTSRes> R, class F>
void fields(R& r, F&& f) {
  f("message", r.Message);
  f("statusCode", r.StatusCode);
  f("encryptedAk", secret(r.EncryptedAk));
  f("encryptedSk", secret(r.EncryptedSk));
  f("sessionToken", secret(r.SessionToken));
  f("bucketName", r.BucketName);
  f("endpoint", r.Endpoint);
}

// ---- writing

template <class R>
Json encode(const R& r, bool forLog);

// Writes the fields it is shown into one JSON object. forLog: the log form (secrets masked,
// links without their query).
struct Encoder {
  Json& out;
  bool forLog;

  void operator()(const char* key, const std::string& v) { out[key] = v; }
  void operator()(const char* key, int64_t v) { out[key] = v; }
  void operator()(const char* key, int32_t v) { out[key] = v; }
  void operator()(const char* key, bool v) { out[key] = v; }
  void operator()(const char* key, const std::vector<std::string>& v) {
    Json list = Json::array();
    for (const auto& s : v) list.push_back(s);
    out[key] = std::move(list);
  }
  template <class T>
  void operator()(const char* key, const std::vector<T>& v) {
    Json list = Json::array();
    for (const auto& item : v) list.push_back(encode(item, forLog));
    out[key] = std::move(list);
  }
  template <class S>
  void operator()(const char* key, BytesField<S> f) {
    if (forLog) {
      out[key] = f.v.empty() ? "" : "***";
    } else {
      out[key] = util::Base64Encode(f.v);
    }
  }
  template <class S>
  void operator()(const char* key, OmitEmpty<S> f) {
    if (!f.v.empty()) out[key] = f.v;
  }
  template <class S>
  void operator()(const char* key, Secret<S> f) {
    out[key] = forLog && !f.v.empty() ? std::string("***") : std::string(f.v);
  }
  template <class S>
  void operator()(const char* key, Link<S> f) {
    out[key] = forLog ? std::string(f.v.substr(0, f.v.find('?'))) : std::string(f.v);
  }
};

template <class R>
Json encode(const R& r, bool forLog) {
  Json out = Json::object();
  fields(r, Encoder{out, forLog});
  return out;
}

template <class R>
Result<std::string> marshal(const R& r) {
  try {
    return {encode(r, false).dump(-1, ' ', false, Json::error_handler_t::replace), {}};
  } catch (const std::exception& e) {
    return {"", errors::Errorf("json encoding failed: %s", e.what())};
  }
}

template <class R>
std::string logForm(const R& r) {
  return encode(r, true).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---- reading

template <class R>
Error decode(const Json& doc, R* r, const std::string& where);

const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_float:
      return "number with a fraction";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// Reads the fields it is shown from one JSON object; stops at the first failure.
struct Decoder {
  const Json& obj;
  const std::string& where;
  Error& err;

  std::string name(const char* key) const { return where.empty() ? key : where + "." + key; }
  // The value under key (any case); null when absent, null, or after a failure.
  const Json* find(const char* key) const {
    if (err) return nullptr;
    const Json* v = jex::JsonFieldFold(obj, key);
    return v && !v->is_null() ? v : nullptr;
  }
  void fail(const char* key, const Json& v, const char* want) {
    err = errors::Errorf("json: cannot decode %s into field %q of type %s", typeName(v), name(key),
                         want);
  }
  template <class I>
  void integer(const char* key, I& field, const char* want) {
    const Json* v = find(key);
    if (!v) return;
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return fail(key, *v, want);
      field = static_cast<I>(u);
      return;
    }
    if (!v->is_number_integer()) return fail(key, *v, want);
    int64_t n = v->get<int64_t>();
    if (n < std::numeric_limits<I>::min() || n > std::numeric_limits<I>::max()) {
      return fail(key, *v, want);
    }
    field = static_cast<I>(n);
  }

  void operator()(const char* key, std::string& field) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_string()) return fail(key, *v, "string");
    field = v->get<std::string>();
  }
  void operator()(const char* key, int64_t& field) { integer(key, field, "int64"); }
  void operator()(const char* key, int32_t& field) { integer(key, field, "int32"); }
  void operator()(const char* key, bool& field) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_boolean()) return fail(key, *v, "bool");
    field = v->get<bool>();
  }
  template <class T>
  void operator()(const char* key, std::vector<T>& field) {
    if (err) return;
    const Json* v = jex::JsonFieldFold(obj, key);
    if (!v) return;
    if (v->is_null()) {  // a null list is an empty one
      field.clear();
      return;
    }
    if (!v->is_array()) return fail(key, *v, "list");
    std::vector<T> out;
    out.reserve(v->size());
    for (size_t i = 0; i < v->size(); ++i) {
      T item{};
      if (Error e = decode(v->at(i), &item, name(key) + "[" + std::to_string(i) + "]")) {
        err = e;
        return;
      }
      out.push_back(std::move(item));
    }
    field = std::move(out);
  }
  template <class S>
  void operator()(const char* key, BytesField<S> f) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_string()) return fail(key, *v, "bytes");
    auto [raw, derr] = DecodeStdBase64(v->get_ref<const std::string&>());
    if (derr) {
      err = errors::Errorf("json: field %q: %v", name(key), derr);
      return;
    }
    f.v = std::move(raw);
  }
  template <class S>
  void operator()(const char* key, Secret<S> f) {
    (*this)(key, f.v);
  }
  template <class S>
  void operator()(const char* key, Link<S> f) {
    (*this)(key, f.v);
  }
};

template <class R>
Error decode(const Json& doc, R* r, const std::string& where) {
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return errors::Errorf("json: cannot decode %s into %s", typeName(doc),
                          where.empty() ? std::string("the reply record") : where);
  }
  Error err;
  fields(*r, Decoder{doc, where, err});
  return err;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<std::string> Marshal(const AgentInitializationConfig& r) { return marshal(r); }
Result<std::string> Marshal(const AgentUpdateReqConfig& r) { return marshal(r); }
Result<std::string> Marshal(const AgentFileSystemNotify& r) { return marshal(r); }
Result<std::string> Marshal(const AgentQuitReqConfig& r) { return marshal(r); }
Result<std::string> Marshal(const AgentGetUploadSTSReq& r) { return marshal(r); }

std::string AgentUpdateReqConfig::String() const { return logForm(*this); }
std::string TaskInfoItem::String() const { return logForm(*this); }
std::string AgentGetUploadSTSRes::String() const {
  return strfmt::Sprintf("statusCode: %d, message: %s, bucketName: %s, endpoint: %s", StatusCode,
                         Message, BucketName, Endpoint);
}
std::string AgentFileSystemNotify::String() const {
  return strfmt::Sprintf(
      "agent.AgentFileSystemNotify{SliceIndexNum:%d, TotalCount:%d, TotalBytes:%d, "
      "FsListDone:%d, TaskID:%q, DstBucket:%q}",
      SliceIndexNum, TotalCount, TotalBytes, FsListDone, TaskID, DstBucket);
}

Error DecodeReply(const Json& doc, AgentInitResBody* r) { return decode(doc, r, ""); }
Error DecodeReply(const Json& doc, AgentListTaskResBody* r) { return decode(doc, r, ""); }
Error DecodeReply(const Json& doc, AgentUpdateResBody* r) { return decode(doc, r, ""); }
Error DecodeReply(const Json& doc, AgentFileSystemNotifyResBody* r) { return decode(doc, r, ""); }
Error DecodeReply(const Json& doc, AgentGetUploadSTSRes* r) { return decode(doc, r, ""); }

Result<std::string> DecodeStdBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return {"", errors::New("illegal base64 data: wrong length")};
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int pad = 0;
    if (i + 4 == clean.size()) {  // only the last quartet may be padded, by one or two "="
      if (clean[i + 3] == '=') ++pad;
      if (pad == 1 && clean[i + 2] == '=') ++pad;
    }
    uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      int v = k < 4 - pad ? base64Value(clean[i + k]) : 0;
      if (v < 0) return {"", errors::Errorf("illegal base64 data at input byte %d", i + k)};
      n = (n << 6) | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return {std::move(out), {}};
}

}  // namespace tarnwell::agent
