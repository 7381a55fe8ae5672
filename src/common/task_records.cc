#include "common/task_records.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/strfmt.h"
#include "http/secrets.h"
#include "util/util.h"

namespace tarnwell::common {

using nlohmann::json;

namespace {

// Each record lists its fields once, in wire order, through visit(record, visitor); the visitor
// is an encoder or a decoder. Byte fields go through v.bytes so they travel as Base64.

template <class T, class V>
void visitTaskInfo(T& t, V& v) {
  v("Type", t.Type);
  v("SrcType", t.SrcType);
  v("DstType", t.DstType);
  v("SrcAk", t.SrcAk);
  v("SrcSk", t.SrcSk);
  v("SrcStsToken", t.SrcStsToken);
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

template <class T, class V>
void visitGetTaskRequest(T& t, V& v) {
  v("TaskNum", t.TaskNum);
  v("SecurityToken", t.SecurityToken);
  v("ClientIP", t.ClientIP);
}

template <class T, class V>
void visitCompleteTaskRequest(T& t, V& v) {
  v("TaskType", t.TaskType);
  v("TaskID", t.TaskID);
  v("RetCode", t.RetCode);
  v("ErrInfo", t.ErrInfo);
  v("ClientIP", t.ClientIP);
  v("ObjectSize", t.ObjectSize);
  v("IsSkipped", t.IsSkipped);
  v("ObjectCRC64", t.ObjectCRC64);
  v("RUKObjectCRC64", t.RUKObjectCRC64);
  v("ObjectMD5", t.ObjectMD5);
  v("RUKObjectMD5", t.RUKObjectMD5);
}

// CompleteTaskResponse and RenewTaskResponse have the same two fields.
template <class T, class V>
void visitCodeReply(T& t, V& v) {
  v("Code", t.Code);
  v("ErrMsg", t.ErrMsg);
}

template <class T, class V>
void visitRenewTaskRequest(T& t, V& v) {
  v("TaskType", t.TaskType);
  v("TaskID", t.TaskID);
}

struct Encoder {
  json& j;
  template <class F>
  void operator()(const char* key, const F& f) {
    j[key] = f;
  }
  void bytes(const char* key, const Bytes& b) { j[key] = util::Base64Encode(b); }
};

struct Decoder {
  const json& j;
  Error err;

  template <class F>
  void operator()(const char* key, F& f) {
    auto it = find(key);
    if (it == j.end()) return;
    if constexpr (std::is_same_v<F, bool>) {
      if (!it->is_boolean()) return fail(key, "a boolean");
      f = it->template get<bool>();
    } else if constexpr (std::is_integral_v<F>) {
      F v;
      if (!integer(*it, v)) return fail(key, "an integer in range");
      f = v;
    } else {
      if (!it->is_string()) return fail(key, "a string");
      f = it->template get<std::string>();
    }
  }
  void bytes(const char* key, Bytes& b) {
    std::string text;
    (*this)(key, text);
    if (err) return;
    auto [raw, e] = Base64Decode(text);
    if (e) return fail(key, "Base64");
    b = std::move(raw);
  }

  json::const_iterator find(const char* key) {
    if (err) return j.end();
    auto it = j.find(key);
    // An explicit null reads as the field's default, as an absent key does.
    if (it != j.end() && it->is_null()) return j.end();
    return it;
  }
  template <class I>
  static bool integer(const json& x, I& out) {
    if (x.is_number_unsigned()) {
      uint64_t u = x.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return false;
      out = static_cast<I>(u);
      return true;
    }
    if (x.is_number_integer()) {
      int64_t i = x.get<int64_t>();
      if (i < std::numeric_limits<I>::min() || i > std::numeric_limits<I>::max()) return false;
      out = static_cast<I>(i);
      return true;
    }
    return false;
  }
  void fail(const char* key, const char* want) {
    err = errors::Errorf("field %s: want %s", key, want);
  }
};

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // cut short
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

struct Utf8Checker {
  const char* bad = nullptr;
  template <class F>
  void operator()(const char* key, const F& f) {
    if constexpr (std::is_same_v<F, std::string>) {
      if (bad == nullptr && !validUtf8(f)) bad = key;
    }
  }
  void bytes(const char*, const Bytes&) {}
};

template <class T, class Visit>
Error decode(const json& j, T& v, Visit visit) {
  if (!j.is_object()) return errors::New("record: want a JSON object");
  Decoder d{j, {}};
  visit(v, d);
  return d.err;
}

template <class T, class Visit>
void encode(const T& v, json& j, Visit visit) {
  j = json::object();
  Encoder e{j};
  visit(v, e);
}

}  // namespace

#define TW_RECORD_CODING(Type, visit)                                                      \
  void ToJson(const Type& v, json& j) {                                                    \
    encode(v, j, [](const Type& t, Encoder& e) { visit(t, e); });                          \
  }                                                                                        \
  Error FromJson(const json& j, Type& v) {                                                 \
    return decode(j, v, [](Type& t, Decoder& d) { visit(t, d); });                         \
  }

TW_RECORD_CODING(TaskInfo, visitTaskInfo)
TW_RECORD_CODING(GetTaskRequest, visitGetTaskRequest)
TW_RECORD_CODING(CompleteTaskRequest, visitCompleteTaskRequest)
TW_RECORD_CODING(CompleteTaskResponse, visitCodeReply)
TW_RECORD_CODING(RenewTaskRequest, visitRenewTaskRequest)
TW_RECORD_CODING(RenewTaskResponse, visitCodeReply)
#undef TW_RECORD_CODING

void ToJson(const GetTaskResponse& v, json& j) {
  json tasks = json::array();
  for (const TaskInfo& t : v.Tasks) {
    json one;
    ToJson(t, one);
    tasks.push_back(std::move(one));
  }
  j = json::object();
  j["Tasks"] = std::move(tasks);
  j["Code"] = v.Code;
}

Error FromJson(const json& j, GetTaskResponse& v) {
  if (!j.is_object()) return errors::New("record: want a JSON object");
  Decoder d{j, {}};
  d("Code", v.Code);
  if (d.err) return d.err;
  v.Tasks.clear();
  auto it = j.find("Tasks");
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return errors::New("field Tasks: want an array");
  v.Tasks.reserve(it->size());
  for (size_t i = 0; i < it->size(); ++i) {
    TaskInfo t;
    if (Error err = FromJson((*it)[i], t)) return errors::Errorf("Tasks[%d]: %w", i, err);
    v.Tasks.push_back(std::move(t));
  }
  return {};
}

std::string InvalidTextField(const TaskInfo& t) {
  Utf8Checker c;
  visitTaskInfo(t, c);
  return c.bad == nullptr ? "" : c.bad;
}

std::string TaskInfo::Fields() const {
  return strfmt::Sprintf(
      "{Type:%d SrcType:%d DstType:%d SrcEndpoint:%s SrcBucketName:%s SrcObjectName:%s "
      "SrcRegion:%s SrcStorageClass:%s SrcPrefix:%s DstEndpoint:%s DstBucketName:%s "
      "DstObjectName:%s DstRegion:%s DstPrefix:%s DstStorageClass:%s DstBucketStorageClass:%s "
      "DstACL:%s EncryptionType:%d MigTaskInfoID:%s TaskID:%s UserID:%s Strategy:%d "
      "RequestID:%s ObjectSize:%d RUKObjectSize:%d ObjectCRC64:%s ListObjectCRC64:%s "
      "RUKObjectCRC64:%s ObjectMD5:%s ListObjectMD5:%s RUKObjectMD5:%s MTime:%s "
      "SrcObjectURL:%s ErrTask:%t EnableCRC64ECMAValidation:%t EnableMD5Validation:%t}",
      // The object URL may be a bearer link and the endpoint may carry a token: never whole.
      Type, SrcType, DstType, http::MaskUrl(SrcEndpoint), SrcBucketName, SrcObjectName, SrcRegion,
      SrcStorageClass, SrcPrefix, DstEndpoint, DstBucketName, DstObjectName, DstRegion, DstPrefix,
      DstStorageClass, DstBucketStorageClass, DstACL, EncryptionType, MigTaskInfoID, TaskID, UserID,
      Strategy, RequestID, ObjectSize, RUKObjectSize, ObjectCRC64, ListObjectCRC64, RUKObjectCRC64,
      ObjectMD5, ListObjectMD5, RUKObjectMD5, MTime, http::CutQuery(SrcObjectURL), ErrTask,
      EnableCRC64ECMAValidation, EnableMD5Validation);
}

std::string GetTaskRequest::Fields() const {
  return strfmt::Sprintf("{TaskNum:%d ClientIP:%s}", TaskNum, ClientIP);
}

std::string CompleteTaskRequest::Fields() const {
  return strfmt::Sprintf(
      "{TaskType:%d TaskID:%s RetCode:%d ErrInfo:%s ClientIP:%s ObjectSize:%d IsSkipped:%d "
      "ObjectCRC64:%s RUKObjectCRC64:%s ObjectMD5:%s RUKObjectMD5:%s}",
      TaskType, TaskID, RetCode, ErrInfo, ClientIP, ObjectSize, IsSkipped, ObjectCRC64,
      RUKObjectCRC64, ObjectMD5, RUKObjectMD5);
}

Result<std::string> Base64Decode(std::string_view text) {
  const Error bad = errors::New("invalid Base64 text");
  if (text.size() % 4 != 0) return {{}, bad};
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    // "=" only as the last one or two characters.
    if (c == '=') ok = i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!ok) return {{}, bad};
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = text.empty() ? 0
                       : EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                         reinterpret_cast<const unsigned char*>(text.data()),
                                         static_cast<int>(text.size()));
  if (n < 0) return {{}, bad};
  // EVP_DecodeBlock counts padding as zero bytes.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<size_t>(n) - pad);
  return {std::move(out), {}};
}

}  // namespace tarnwell::common
