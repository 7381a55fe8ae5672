// A fresh key and a self-signed certificate for 127.0.0.1 (and "localhost"), written as PEM files
// into a directory made for them, for servers on loopback that speak TLS in tests and in the
// standalone emulator. Clients trust exactly this certificate (a CA file), never the system store.
// The files go when the object does, unless it was told to write them into a given directory.
#pragma once

#include <string>

namespace tarnwell::emulators {

class SelfSignedCert {
 public:
  // In a fresh temporary directory, removed again by the destructor.
  SelfSignedCert();
  // In dir (which must exist), kept after the object goes.
  explicit SelfSignedCert(const std::string& dir);
  ~SelfSignedCert();
  SelfSignedCert(const SelfSignedCert&) = delete;
  SelfSignedCert& operator=(const SelfSignedCert&) = delete;

  // False when the key or the certificate could not be made or written.
  bool ok() const { return ok_; }
  const std::string& KeyFile() const { return key_; }
  const std::string& CertFile() const { return cert_; }

 private:
  void Make();

  std::string dir_, key_, cert_;
  bool owned_ = false;
  bool ok_ = false;
};

}  // namespace tarnwell::emulators
