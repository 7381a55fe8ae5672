// The file-storage platform as a standalone service ("vorda"): the file API on its own port
// (--vorda-port), the upload host on an ephemeral one speaking TLS with a certificate made at
// start. Its scenario section names the accounts (app id and space token), the locating call's
// app id and answer, and the files it holds at start; the metadata call also answers the agent's
// download-link lookup with links to its own download route.
#include <fstream>
#include <nlohmann/json.hpp>

#include "emulators/self_signed.h"
#include "emulators/vorda/vorda_emulator.h"
#include "services.h"

namespace tarnwell::emulators::standalone {
namespace {

using Json = nlohmann::json;

class VordaService : public SectionService {
 public:
  VordaService() : SectionService("vorda", "vorda") {}
  bool Start(int port, std::string* why) override {
    if (!cert_.ok()) return Refuse(why, "cannot make the upload host's certificate");
    VordaEmulator::Options o;
    o.tls_cert_file = cert_.CertFile();
    o.tls_key_file = cert_.KeyFile();
    o.threads = 64;  // a connection per part in flight
    emu_ = std::make_unique<VordaEmulator>(o);
    return Started(emu_->Start(port, 0), port, why);
  }
  std::vector<std::pair<std::string, std::string>> Endpoints() const override {
    return {{"vorda", emu_->Api().Endpoint()}, {"vorda-upload", emu_->Upload().Endpoint()}};
  }
  bool Load(const std::string& section_json, const std::string& data_dir,
            std::string* why) override {
    // The certificate beside the other files, for a worker that is to trust the upload host.
    if (!data_dir.empty()) {
      std::ifstream in(cert_.CertFile(), std::ios::binary);
      std::ofstream out(data_dir + "/vorda-upload-cert.pem", std::ios::binary);
      out << in.rdbuf();
      if (!out) return Refuse(why, "cannot write " + data_dir + "/vorda-upload-cert.pem");
    }
    return SectionService::Load(section_json, data_dir, why);
  }
  bool LoadSection(const Json& doc, const std::string& data_dir, std::string* why) override {
    if (auto it = doc.find("locateAppId"); it != doc.end()) {
      if (!it->is_string() || it->get<std::string>().empty()) {
        return Refuse(why, "locateAppId is a text");
      }
      emu_->SetLocateAppID(it->get<std::string>());
    }
    if (auto it = doc.find("locateServers"); it != doc.end()) {
      if (!it->is_array()) return Refuse(why, "locateServers is a list of texts");
      std::vector<std::string> servers;
      for (const auto& s : *it) {
        if (!s.is_string()) return Refuse(why, "locateServers is a list of texts");
        servers.push_back(s.get<std::string>());
      }
      emu_->SetLocateServers(std::move(servers));
    }
    for (const auto& a : doc.value("accounts", Json::array())) {
      if (!a.is_object() || Text(a, "appId").empty() || Text(a, "spaceToken").empty()) {
        return Refuse(why, "an account needs appId and spaceToken");
      }
      emu_->AddAccount(Text(a, "appId"), Text(a, "spaceToken"));
    }
    for (const auto& f : doc.value("files", Json::array())) {
      std::string path = f.is_object() ? Text(f, "path") : "";
      if (!f.is_object() || Text(f, "appId").empty() || path.empty() || path[0] != '/') {
        return Refuse(why, "a file needs appId and a path that begins with \"/\"");
      }
      std::string content, unreadable;
      if (!SeedContent(f, data_dir, &content, &unreadable)) return Refuse(why, unreadable);
      int64_t mtime = -1;
      if (auto it = f.find("mtime"); it != f.end()) {
        if (!it->is_number_integer() || it->get<int64_t>() < 0) {
          return Refuse(why, "mtime is seconds since 1970");
        }
        mtime = it->get<int64_t>();
      }
      emu_->SeedFile(Text(f, "appId"), path, content, mtime);
    }
    return true;
  }
  void Stop() override {
    if (emu_) emu_->Stop();
  }

 private:
  SelfSignedCert cert_;
  std::unique_ptr<VordaEmulator> emu_;
};

}  // namespace

std::unique_ptr<StandaloneService> MakeVordaService() { return std::make_unique<VordaService>(); }

}  // namespace tarnwell::emulators::standalone
