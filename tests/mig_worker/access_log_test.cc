/*
 * Checks the access line a worker writes for each task, from the pure formatter up to the bytes in
 * a file. Golden cases change one sample record and compare the whole text, so the order of keys,
 * empty values and escapes are pinned together. Further tests go through printAccessLog, with a
 * fake clock that fixes the cost, into a capture or a real file writer. The access logger is
 * shared by the process, so the test that puts a file writer on it also puts a fresh logger back.
 * The last test pins the code and type names the line is built from.
 */
#include "mig_worker/access_log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "mig_worker/access_capture.h"
#include "support/files.h"
#include "support/reader_lines.h"
#include "worker_log/filterlog/time_file_writer.h"
#include "worker_log/worker_log.h"

namespace tarnwell::mig_worker {
namespace {

// Gives a successful S3 to RUK record with nearly each field set, so that a case needs to name
// only what it changes.
AccessLineFields sample() {
  AccessLineFields f;
  f.RequestID = "req-1";
  f.LogID = 3405691582u;  // above 2^31: printed unsigned
  f.MigTaskInfoID = "mig-7";
  f.SrcType = 6;
  f.DstType = 0;
  f.Code = RUK_OK;
  f.CostTimeMs = 1520;
  f.ObjectSize = 1048576;
  f.SrcBucketName = "src-b";
  f.SrcObjectName = "dir/a.txt";
  f.SrcEndpoint = "s3.example.com";
  f.SrcRegion = "us-east-1";
  f.SrcStorageClass = "STANDARD";
  f.DstBucketName = "dst-b";
  f.DstObjectName = "pre/dir/a.txt";
  f.DstPrefix = "pre/";
  f.DstEndpoint = "ruk.example.com";
  // Left empty to show that a key without a value stays in the line as "dst_storage_class=".
  f.DstStorageClass = "";
  f.DstACL = "SAME_AS_SOURCE";
  f.Strategy = 2;
  f.EncryptionType = 0;
  f.Skipped = false;
  f.ErrMsg = "success";
  return f;
}

TEST(WorkerAccessLine, Golden) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(AccessLineFields&);
    const char* line;
  };
  const Case cases[] = {
      {"success", [](AccessLineFields&) {},
       "request_id=req-1 logid=3405691582 taskid=mig-7 task_type=MIGRATE_FROM_S3_TO_RUK "
       "status=RUK_OK cost_time=1520 object_size=1048576 src_bucket=src-b src_object=dir/a.txt "
       "src_endpoint=s3.example.com src_region=us-east-1 src_storage_class=STANDARD "
       "dst_bucket=dst-b dst_object=pre/dir/a.txt dst_prefix=pre/ dst_endpoint=ruk.example.com "
       "dst_storage_class= dst_acl=SAME_AS_SOURCE strategy=KEEP_NEWER encryption_type=0 "
       "skipped=false err_msg=success"},
      {"size mismatch has no name",
       [](AccessLineFields& f) {
         // This code has no name in the table, so the line shows "status=" with nothing after it,
         // and only err_msg tells what went wrong.
         f.Code = codeDstSizeMismatch;
         f.ErrMsg = "size not equal, src: 1048576, dst: 1000";
       },
       "request_id=req-1 logid=3405691582 taskid=mig-7 task_type=MIGRATE_FROM_S3_TO_RUK "
       "status= cost_time=1520 object_size=1048576 src_bucket=src-b src_object=dir/a.txt "
       "src_endpoint=s3.example.com src_region=us-east-1 src_storage_class=STANDARD "
       "dst_bucket=dst-b dst_object=pre/dir/a.txt dst_prefix=pre/ dst_endpoint=ruk.example.com "
       "dst_storage_class= dst_acl=SAME_AS_SOURCE strategy=KEEP_NEWER encryption_type=0 "
       "skipped=false err_msg=size not equal, src: 1048576, dst: 1000"},
      {"unknown source kind",
       [](AccessLineFields& f) {
         // A source type that isn't in the table prints as UNKNOWN inside the task type, while the
         // strategy 9, also not known, prints as an empty value.
         f.SrcType = 14;
         f.Code = INIT_TASK_INSTANCE_ERROR;
         f.Strategy = 9;
         f.ErrMsg = "taskType: 14 not support";
       },
       "request_id=req-1 logid=3405691582 taskid=mig-7 task_type=MIGRATE_FROM_UNKNOWN_TO_RUK "
       "status=INIT_TASK_INSTANCE_ERROR cost_time=1520 object_size=1048576 src_bucket=src-b "
       "src_object=dir/a.txt src_endpoint=s3.example.com src_region=us-east-1 "
       "src_storage_class=STANDARD dst_bucket=dst-b dst_object=pre/dir/a.txt dst_prefix=pre/ "
       "dst_endpoint=ruk.example.com dst_storage_class= dst_acl=SAME_AS_SOURCE strategy= "
       "encryption_type=0 skipped=false err_msg=taskType: 14 not support"},
      {"skip",
       [](AccessLineFields& f) {
         // Type 16 with destination 1 gives MIGRATE_FROM_TAVORIX_TO_FILESYSTEM. A skipped task
         // keeps the status RUK_OK; skipped=true is what tells it from a copy.
         f.SrcType = 16;
         f.DstType = 1;
         f.Strategy = 1;
         f.Skipped = true;
         f.ErrMsg = "skipped";
         f.EncryptionType = 3;
       },
       "request_id=req-1 logid=3405691582 taskid=mig-7 "
       "task_type=MIGRATE_FROM_TAVORIX_TO_FILESYSTEM status=RUK_OK cost_time=1520 "
       "object_size=1048576 src_bucket=src-b src_object=dir/a.txt src_endpoint=s3.example.com "
       "src_region=us-east-1 src_storage_class=STANDARD dst_bucket=dst-b "
       "dst_object=pre/dir/a.txt dst_prefix=pre/ dst_endpoint=ruk.example.com "
       "dst_storage_class= dst_acl=SAME_AS_SOURCE strategy=KEEP_DESTINATION encryption_type=3 "
       "skipped=true err_msg=skipped"},
      {"control characters cannot forge a line",
       [](AccessLineFields& f) {
         // The backslash in the name is doubled, so a real one can't be taken for the start of an
         // escape. The "%d" must come through as it is.
         f.SrcObjectName = "a\n[NOTICE] forged\tb\\c\x01%d";
         f.DstObjectName = "x\r\x7f";
         f.ErrMsg = "line1\nline2";
       },
       "request_id=req-1 logid=3405691582 taskid=mig-7 task_type=MIGRATE_FROM_S3_TO_RUK "
       "status=RUK_OK cost_time=1520 object_size=1048576 src_bucket=src-b "
       "src_object=a\\n[NOTICE] forged\\tb\\\\c\\x01%d src_endpoint=s3.example.com "
       "src_region=us-east-1 src_storage_class=STANDARD dst_bucket=dst-b dst_object=x\\r\\x7f "
       "dst_prefix=pre/ dst_endpoint=ruk.example.com dst_storage_class= dst_acl=SAME_AS_SOURCE "
       "strategy=KEEP_NEWER encryption_type=0 skipped=false err_msg=line1\\nline2"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case starts from a fresh sample, so changes don't carry over to the next one.
    AccessLineFields f = sample();
    tc.change(f);
    EXPECT_EQ(accessLine(f), tc.line);
  }
}

TEST(WorkerAccessLine, PrintedFromTheTaskRecordWithItsCost) {
  testing::AccessCapture capture;
  common::TaskInfo task;
  task.RequestID = "req-9";
  task.MigTaskInfoID = "mig-1";
  task.TaskID = "transfer-1";  // not in the line: taskid is the migration task
  task.SrcType = 9;
  task.DstType = 2;
  // The names and the endpoint hold "%d" to prove that task data is written as text and not read
  // as a format.
  task.SrcObjectName = "100%d done";
  task.SrcEndpoint = "http://origin.example/100%d";
  task.DstObjectName = "out/100%d done";
  task.ObjectSize = 77;
  task.Strategy = 0;
  task.EncryptionType = 1;
  FakeClock clock;
  // The cost is the steady time between start and the call. The fake clock moves by exactly 2750
  // ms, so cost_time=2750 doesn't depend on how fast the test runs.
  auto start = clock.Steady();
  clock.Advance(std::chrono::milliseconds(2750));
  printAccessLog(12, task, DEST_SINGLE_UPLOAD_ERROR, start, "ak/sk decrypt failed", false, clock);
  std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "request_id=req-9 logid=12 taskid=mig-1 task_type=MIGRATE_FROM_HTTP_TO_VORDA "
            "status=DEST_SINGLE_UPLOAD_ERROR cost_time=2750 object_size=77 src_bucket= "
            "src_object=100%d done src_endpoint=http://origin.example/100%d src_region= "
            "src_storage_class= dst_bucket= dst_object=out/100%d done dst_prefix= dst_endpoint= "
            "dst_storage_class= dst_acl= strategy=FORCE_OVERWRITE encryption_type=1 "
            "skipped=false err_msg=ak/sk decrypt failed");
}

// Names with Unicode line ends, C1 controls and bytes that are not UTF-8, written through the
// access logger into its file: one line for every reader (and nothing a terminal obeys), so no
// record can be forged from an object name, and nothing is escaped twice.
TEST(WorkerAccessLine, UnicodeLineEndsInANameCannotForgeARecordInTheFile) {
  support::TempDir dir;
  auto writer = worker_log::filterlog::NewTimeFileLogWriter(dir / "worker.log", "H", 0);
  ASSERT_TRUE(writer);
  // The format has to be on the writer before the first record, since the checks below look for
  // "[NOTICE] " at the start of the line.
  writer->SetFormat("[NOTICE] %D %t %M");  // the access file's format
  worker_log::AccessLogger.Set("log", {worker_log::filterlog::INFO, writer});
  // This text looks like a complete record. It is put after each kind of line end, so a reader
  // that broke the line there would see a false entry.
  const std::string forged =
      "[NOTICE] 2024/05/01 13:45 request_id=r logid=1 taskid=forged status=RUK_OK";
  common::TaskInfo task;
  task.RequestID = "req-9";
  task.MigTaskInfoID = "mig-1";
  task.SrcType = 6;
  task.SrcObjectName = "a\xe2\x80\xa8" + forged + "\xc2\x85" + forged + "\x85" + forged;
  // The trailing backslash shows whether escaping runs once: it must come out as two, and a second
  // pass would make four.
  task.DstObjectName = "\xe5\xaf\xb9\xe8\xb1\xa1\xc2\x9b[2J\xe2\x80\xa9\xff\\";
  FakeClock clock;
  printAccessLog(12, task, RUK_OK, clock.Steady(), "e\xc2\x85x", false, clock);
  // The file is read only after the queue has been written out and the writer closed.
  worker_log::AccessLogger.Sync();
  writer->Close();
  // AccessLogger outlives this test, so it is reset here. Otherwise later records would go to a
  // closed writer whose directory is removed with dir.
  worker_log::AccessLogger = worker_log::filterlog::Logger();

  std::string text = support::ReadFile(dir / "worker.log");
  std::vector<std::string> lines = support::ReaderLines(text);
  ASSERT_EQ(lines.size(), 1u) << text;
  EXPECT_FALSE(support::HoldsC1Control(text)) << text;
  EXPECT_TRUE(lines[0].starts_with("[NOTICE] ")) << text;
  EXPECT_NE(lines[0].find(" src_object=a\\u2028" + forged + "\\u0085" + forged + "\\x85" + forged +
                          " src_endpoint="),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" dst_object=\xe5\xaf\xb9\xe8\xb1\xa1\\u009b[2J\\u2029\\xff\\\\ dst_prefix="),
            std::string::npos)
      << text;
  // Nothing may follow the message but a single line feed, so the record is also the end of the
  // file.
  EXPECT_TRUE(text.ends_with(" err_msg=e\\u0085x\n")) << text;
}

TEST(WorkerCodeTables, NamesAndTaskTypes) {
  EXPECT_EQ(WorkerErrorsMap.size(), 24u);
  // Codes 19 to 23 have an empty name, which gives "status=" in an access line.
  for (int code = 19; code <= 23; ++code) EXPECT_EQ(WorkerErrorsMap[code], "") << code;
  EXPECT_EQ(WorkerErrorsMap[DEST_UPLOAD_PART_ERROR], "DEST_UPLOAD_PART_ERROR");
  EXPECT_EQ(WorkerErrorsMap[0], "");
  EXPECT_EQ(SrcTypeMap[19], "MOCK");
  EXPECT_EQ(SrcTypeMap.size(), 16u);
  struct Case {
    int32_t src, dst;
    const char* text;
  };
  // Source and destination are looked up apart from each other: 14 is unknown only as a source and
  // 3 only as a destination, and the other half of the text keeps its name.
  const Case cases[] = {
      {9, 2, "MIGRATE_FROM_HTTP_TO_VORDA"},
      {17, 0, "MIGRATE_FROM_TAVORIXHDFS_TO_RUK"},
      {14, 0, "MIGRATE_FROM_UNKNOWN_TO_RUK"},
      {1, 3, "MIGRATE_FROM_COS_TO_UNKNOWN"},
  };
  for (const Case& tc : cases) EXPECT_EQ(TaskTypeString(tc.src, tc.dst), tc.text);
  EXPECT_EQ(sentCode(RUK_OK), 0);
  // The number sent is 22, one of the codes whose name is empty above.
  EXPECT_EQ(sentCode(codeCRC64Mismatch), 22);
}

}  // namespace
}  // namespace tarnwell::mig_worker
