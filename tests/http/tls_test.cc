// Certificate verification over a real TLS server on loopback, with a key and self-signed
// certificate made for the test.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "base/io.h"
#include "emulators/self_signed.h"
#include "emulators/service_emulator.h"
#include "http/client_config.h"
#include "http/transport.h"

namespace tarnwell::http {
namespace {

TEST(Tls, VerificationOnOffAndTrustedCa) {
  emulators::SelfSignedCert pki;
  ASSERT_TRUE(pki.ok());
  httplib::SSLServer srv(pki.CertFile().c_str(), pki.KeyFile().c_str());
  srv.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  // Short server-side waits, so that stopping the server does not wait for idle connections.
  srv.set_read_timeout(0, 200000);
  srv.set_keep_alive_timeout(0);
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread th([&] { srv.listen_after_bind(); });
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";

  auto fetch = [&](std::shared_ptr<Transport> t) -> Result<std::string> {
    Client c;
    c.Transport = std::move(t);
    auto [resp, err] = c.Get(url);
    if (err) return {"", err};
    auto r = io::ReadAll(*resp->Body);
    (void)resp->Body->Close();
    return r;
  };
  auto verified = fetch(NewTransportCustom(MergeWithDefaultConfig()));
  ASSERT_TRUE(verified.err);
  EXPECT_EQ(KindOf(verified.err), ErrorKind::kTLS) << verified.err.Text();

  ClientConfig insecure = MergeWithDefaultConfig();
  insecure.NoVerifySSL = true;
  auto unverified = fetch(NewTransportCustom(insecure));
  EXPECT_FALSE(unverified.err) << unverified.err.Text();
  EXPECT_EQ(unverified.value, "secure");

  auto trusted = std::make_shared<Transport>();
  trusted->CAFile = pki.CertFile();
  auto ok = fetch(trusted);
  EXPECT_FALSE(ok.err) << ok.err.Text();
  EXPECT_EQ(ok.value, "secure");

  srv.stop();
  th.join();
}

// The emulators' server over TLS: requests are served and recorded, a scripted cut resets the
// TLS connection (a transport failure, never an answer), a pooled connection is reused, and
// Stop returns although a kept-alive connection waits for its next request.
TEST(Tls, ServiceEmulatorSpeaksTls) {
  emulators::SelfSignedCert pki;
  ASSERT_TRUE(pki.ok());
  emulators::ServiceEmulator::Options o;
  o.verify_auth = false;
  o.tls_cert_file = pki.CertFile();
  o.tls_key_file = pki.KeyFile();
  emulators::ServiceEmulator emu(o);
  emu.Route(
      "POST", "/echo",
      [](const emulators::ServedRequest& r) { return emulators::Reply::Ok("got " + r.body); },
      true);
  ASSERT_TRUE(emu.Start());
  EXPECT_EQ(emu.Origin(), "https://" + emu.Endpoint());
  auto trusted = std::make_shared<Transport>();
  trusted->CAFile = pki.CertFile();
  Client c;
  c.Transport = trusted;
  auto post = [&](const std::string& body) -> Result<std::string> {
    auto [resp, err] =
        c.Post(emu.Origin() + "/echo", "text/plain", std::make_shared<io::BytesReader>(body));
    if (err) return {"", err};
    auto r = io::ReadAll(*resp->Body);
    (void)resp->Body->Close();
    return r;
  };
  auto first = post(std::string(100000, 'x'));
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_EQ(first.value, "got " + std::string(100000, 'x'));
  emu.Script("/echo", {emulators::Reply::CutBeforeResponse()});
  auto cut = post("y");
  ASSERT_TRUE(cut.err);
  EXPECT_TRUE(IsTransportError(cut.err)) << cut.err.Text();
  auto again = post("z");
  ASSERT_FALSE(again.err) << again.err.Text();
  EXPECT_EQ(again.value, "got z");
  EXPECT_EQ(emu.RequestCount(), 3u);

  // Not trusted: the handshake fails on the client's side.
  Client untrusting;
  untrusting.Transport = NewTransportCustom(MergeWithDefaultConfig());
  auto [resp, err] = untrusting.Get(emu.Origin() + "/echo");
  ASSERT_TRUE(err);
  EXPECT_EQ(KindOf(err), ErrorKind::kTLS) << err.Text();
  emu.Stop();
}

TEST(Tls, ServiceEmulatorRefusesMissingKeyFiles) {
  emulators::ServiceEmulator::Options o;
  o.tls_cert_file = "/nonexistent/cert.pem";
  o.tls_key_file = "/nonexistent/key.pem";
  emulators::ServiceEmulator emu(o);
  EXPECT_FALSE(emu.Start());
}

}  // namespace
}  // namespace tarnwell::http
