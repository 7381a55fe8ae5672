// What a text may show of the Authorization value each store's signer makes: the scheme and the
// key id, never a byte of the signature.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "http/secrets.h"
#include "vendor_clients/common/request.h"
#include "vendor_clients/common/signer.h"
#include "vendor_clients/cos/cos.h"
#include "vendor_clients/fds/fds.h"
#include "vendor_clients/kodo/kodo.h"
#include "vendor_clients/ks3/ks3.h"
#include "vendor_clients/obs/obs.h"
#include "vendor_clients/oss/oss.h"
#include "vendor_clients/tos/tos.h"

namespace tarnwell::vendor_clients {
namespace {

// Signs fifty requests with each signer, cuts the real signature out of the Authorization value,
// then looks for pieces of it in what http::MaskHeaderValue returns for that value.
TEST(MaskedAuthorization, NoSignerShowsItsSignature) {
  const common::Credentials creds{"KEYID", "the-secret-key"};
  struct Signed {
    const char* store;
    std::shared_ptr<common::Signer> signer;
    // The first match of this text ends the readable part, and everything after it to the end of
    // the value counts as signature.
    std::string signature_after;  // what precedes the signature in the value
  };
  common::V4Params s3;
  s3.Region = "us-east-1";
  const Signed signers[] = {
      {"S3", std::make_shared<common::V4Signer>(creds, s3), "Signature="},
      {"TOS", std::make_shared<common::V4Signer>(creds, tos::TosSignParams("cn")), "Signature="},
      {"OSS", std::make_shared<oss::OssV4Signer>(creds, "cn-hangzhou"), "Signature="},
      {"COS", std::make_shared<cos::CosSigner>(creds), "q-signature="},
      {"KS3", std::make_shared<common::V2Signer>(creds, ks3::Ks3SignParams()), "KEYID:"},
      {"OBS", std::make_shared<common::V2Signer>(creds, obs::ObsSignParams()), "KEYID:"},
      {"FDS", std::make_shared<common::V2Signer>(creds, fds::FdsSignParams()), "KEYID:"},
  };
  // Many instants, so that the Base64 signatures hold "/" and "+" somewhere.
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1714550400));
  // A failed ASSERT leaves only this lambda, so the loops below still go on to the remaining
  // requests and stores.
  auto check = [](const std::string& store, const std::string& value, const std::string& after) {
    size_t at = value.find(after);
    ASSERT_NE(at, std::string::npos) << store << ": " << value;
    const std::string signature = value.substr(at + after.size());
    // Without a minimum length, a signature under 8 characters would skip the loop below and pass
    // unchecked.
    ASSERT_GE(signature.size(), 16u) << store << ": " << value;
    const std::string shown = http::MaskHeaderValue("Authorization", value);
    // Every run of 8 characters is tried, so a partly masked signature fails too: 16 characters
    // give nine runs, from offsets 0 to 8. Shorter leftovers are not detected.
    for (size_t i = 0; i + 8 <= signature.size(); ++i) {
      ASSERT_EQ(shown.find(signature.substr(i, 8)), std::string::npos)
          << store << ": " << value << " shown as " << shown;
    }
    // The key id stays readable where the value names it before the signature.
    if (after != "q-signature=") {
      EXPECT_NE(shown.find("KEYID"), std::string::npos) << shown;
    }
  };
  for (const auto& s : signers) {
    for (int i = 0; i < 50; ++i) {
      // Sign writes Authorization into the request, so each round builds a new one; key and
      // instant both change with i.
      common::Request req =
          common::NewObjectRequest("GET", {"https", "b.example.com"}, common::Addressing::kPath,
                                   "b", "k" + std::to_string(i));
      auto [trace, err] = s.signer->Sign(req, start + std::chrono::seconds(i));
      ASSERT_FALSE(err) << s.store << ": " << err.Text();
      check(s.store, req.Header.Get("Authorization"), s.signature_after);
    }
  }
  // KODO's token comes from a plain function that takes no instant, so the number in the URL is
  // what varies the signature.
  for (int i = 0; i < 50; ++i) {
    check("KODO",
          kodo::ManagementToken({"KEYID", "the-secret-key"},
                                "https://rs.example.com/stat/" + std::to_string(i), ""),
          "KEYID:");
  }
}

}  // namespace
}  // namespace tarnwell::vendor_clients
