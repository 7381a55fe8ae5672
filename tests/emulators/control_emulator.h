// A local stand-in for the migration service's control server, on the service emulator: every
// call must carry a valid "jex-auth-v1" signature of a known account; the call is the query key on
// the call path (POST "initialization", GET "listTask" with "agentToken", PUT "update", POST
// "fsNotify", PUT "quit", POST "getUploadSTS") and its JSON body is checked as the server would.
//
// It holds a scenario of migration tasks (their access keys RSA-encrypted under a public key the
// test provides), issues agent tokens at sign-in that expire on command (status 4), keeps the
// progress the agent reports (a restart signs in to the reported offsets and counters) and hands
// out the next slice when a slice is done, records every call with its body, and serves the slice
// files over plain GET on a second, unsigned server (links carry a per-slice key).
// The JSON here is written from the wire keys independently of the agent's records, so a wrong key
// on either side shows up as a failure instead of agreeing with itself.
//
// Thread-safety: every public method may be called from any thread while the servers run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "emulators/service_emulator.h"

namespace tarnwell::emulators {

struct RsaKeyPair {
  std::string private_pkcs8_pem;  // "-----BEGIN PRIVATE KEY-----" (PKCS#8)
  // The same key as older tools write it: "-----BEGIN RSA PRIVATE KEY-----" (PKCS#1).
  std::string private_traditional_pem;
  std::string public_pem;  // "-----BEGIN PUBLIC KEY-----" (SubjectPublicKeyInfo)
};
// A fresh RSA key pair of the given size, as a deployment makes one; false on failure.
bool MakeRsaKeyPair(RsaKeyPair* out, int bits = 1024);
// RSA PKCS#1 v1.5 encryption under a public key in PEM form; false on failure.
bool RsaEncrypt(std::string_view public_pem, std::string_view plain, std::string* cipher);
// Standard Base64 with "=" padding.
std::string Base64(std::string_view data);

struct SliceFile {
  std::string name;  // served as /<name>; also the reply's slice name
  std::string content;
};

struct MigrationTaskScenario {
  std::string task_id;
  std::string account;  // the access key whose agents get the task; empty: every account
  // Plain keys; each non-empty one goes out RSA-encrypted (Base64) under the public key.
  std::string src_ak, src_sk, dst_ak, dst_sk;
  // Further keys of the task's reply item as the server sends them (JSON object text); they
  // replace the defaults (runningStatus 2, window 0-1440, srcProvider "S3", dstDataProvider
  // "RUK", totalCount = lines of all slices, ...).
  std::string item_json = "{}";
  std::vector<SliceFile> slices;
  bool send_slice_names = true;  // false: sign-in and task-list items carry no slice name
};

// A paused migration task (runningStatus 3) whose four keys are filler Base64 of key_chars
// characters each (the length of a ciphertext under the deployment's key: 172 for 1024 bits, 684
// for 4096) and whose destination session token has token_chars characters. It is named in
// every sign-in and task list and never dispatched, so its keys are never decrypted: it costs a
// reply what a real one costs without a key being made for it. key_chars is a multiple of 4.
MigrationTaskScenario PausedFillerTask(const std::string& task_id, size_t key_chars,
                                       size_t token_chars);

// The temporary upload credentials handed out by "getUploadSTS".
struct UploadStsScenario {
  std::string access_key, secret_key;  // sent RSA-encrypted (Base64)
  std::string session_token;
  std::string bucket_name;
  std::string endpoint;
};

// One call as the control server understood it.
struct ControlCall {
  std::string call;  // "initialization", "listTask", ...
  std::string method;
  std::string access_key;   // the signer's
  std::string agent_token;  // the query's (listTask) or the body's (update, quit)
  std::string body;         // as received
  int status_code = 0;      // the reply's statusCode
};

class ControlEmulator {
 public:
  // Gives the content of an uploaded listing object (bucket, object name); false when absent.
  // The listing notification takes a FILESYSTEM task's slices from here.
  using ListingFetcher =
      std::function<bool(const std::string& bucket, const std::string& object, std::string*)>;

  ControlEmulator();
  explicit ControlEmulator(ServiceEmulator::Options options);
  ~ControlEmulator();
  ControlEmulator(const ControlEmulator&) = delete;
  ControlEmulator& operator=(const ControlEmulator&) = delete;

  // Starts both servers on 127.0.0.1; port 0 is ephemeral (for the control server; the file
  // server's is always ephemeral). False when binding failed.
  bool Start(int port = 0);
  void Stop();
  std::string Endpoint() const;       // the control server, "127.0.0.1:<port>"
  std::string FilesEndpoint() const;  // the slice files

  // The underlying servers: fault scripts ("*" or the call path) and the raw request record.
  ServiceEmulator& Server();
  ServiceEmulator& Files();

  void SetPath(std::string path);  // "/v1/agent" until changed
  void AddAccount(std::string access_key, std::string secret_key);
  void SetPublicKey(std::string public_pem);
  // False (with the reason) when the task's keys cannot be encrypted or item_json is not an
  // object. A task of an id already present replaces it.
  bool AddTask(const MigrationTaskScenario& task, std::string* why = nullptr);
  bool RemoveTask(const std::string& task_id);
  // Sets one key of the task's reply item to a JSON value (text), e.g. "runningStatus", "3".
  bool SetTaskField(const std::string& task_id, const std::string& key,
                    const std::string& json_value);
  // The task's reply item as the next task list would carry it (JSON text); empty when unknown.
  std::string TaskState(const std::string& task_id) const;
  void SetUploadSts(UploadStsScenario sts);
  void SetListingFetcher(ListingFetcher fetcher);

  // Every agent token issued so far answers status 4 from now on.
  void ExpireTokens();

  // Every task's progress as reported (JSON list, in the order the tasks were added): taskId,
  // runningStatus, totalCount, finishedCount, failedCount, totalBytes, totalFinishedBytes,
  // realFinishedBytes, offset, dispatchDone, slice (the current index), slices, and "failed": every
  // object item reported with result -1 (objectName, retCode, errInfo, ...). The file server
  // answers the same at GET /_emulator/progress.
  std::string Progress() const;

  std::vector<ControlCall> Calls() const;
  std::vector<ControlCall> Calls(std::string_view call) const;  // of one kind
  // The body of the last reply to a call of that kind ("initialization", ...); empty when none.
  std::string LastReply(std::string_view call) const;
  // From now on each call of that kind ("listTask", "update") is answered as the server holds
  // its state when the call arrives, but the reply is sent only at ReleaseReplies: a reply the
  // server made before a later call changed its state, and that reaches the agent after it.
  void HoldReplies(const std::string& call);
  // Waits until n replies of that kind are held; false when the bound passed first.
  bool WaitHeldReplies(const std::string& call, size_t n, std::chrono::milliseconds bound);
  // Sends the held replies of that kind and holds no more of them. Stop releases every one.
  void ReleaseReplies(const std::string& call);

  // Calls recorded from now on keep at most this many bytes of their body (a test of replies of
  // many megabytes need not hold every update it sent); unbounded until set.
  void SetRecordedBodyLimit(size_t bytes);
  // Appends each call as one JSON line to this file from now on (empty: none).
  void SetCallLog(std::string path);

  // Loads a scenario document (JSON, see tests/emulators/standalone/README.md): accounts, public
  // key file, path, upload credentials and tasks; file names are taken under data_dir. False with
  // the reason on the first fault.
  bool LoadScenario(std::string_view json_text, const std::string& data_dir, std::string* why);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwell::emulators
