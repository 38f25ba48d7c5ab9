/*
 * Runs a v2ray process as a test node. The constructor makes a private temporary directory, Launch
 * writes a JSON configuration there and starts the child, and AwaitReady polls the port,
 * relaunching when the child has exited. Launch, AwaitReady and Log share the port, inbound and
 * configuration stored on the object, so AwaitReady relies on an earlier Launch. The destructor
 * stops the child before removing the directory and every file written into it.
 */
#include "testing/v2ray_server.h"

#include <stdlib.h>

#include <fstream>
#include <system_error>

namespace kestrune::testing {

V2RayServer::V2RayServer(std::string_view name) : name_(name) {
  std::string templ = (std::filesystem::temp_directory_path() / "kestrune-v2ray-XXXXXX").string();
  // mkdtemp fills in the X's in place; if it fails, dir_ stays empty and Launch then returns
  // false.
  if (::mkdtemp(templ.data()) != nullptr) dir_ = templ;
}

V2RayServer::~V2RayServer() {
  Stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string V2RayServer::WriteFile(std::string_view name, std::string_view content) const {
  const std::filesystem::path path = dir_ / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), std::streamsize(content.size()));
  return path.string();
}

bool V2RayServer::Launch(const V2RayInbound& inbound) {
  Stop();
  inbound_ = inbound;
  // A port of 0 or less picks a fresh free port on each launch, so a relaunch after losing a port
  // race moves to another port.
  port_ = inbound.port > 0 ? inbound.port : FreeLoopbackPort();
  if (port_ <= 0 || dir_.empty()) return false;
  // Only ever the loopback, and nothing that touches the machine's routing.
  config_ = R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":")" + inbound.listen + R"(","port":)" + std::to_string(port_) +
            R"(,"protocol":")" + inbound.protocol + R"(","settings":)" + inbound.settings +
            (inbound.streamSettings.empty() ? "" : R"(,"streamSettings":)" + inbound.streamSettings) +
            R"(}],"outbounds":[{"protocol":"freedom"}]})";
  const std::string path = WriteFile(name_ + ".json", config_);
  child_ = std::make_unique<ChildProcess>();
  return child_->Start({.argv = {std::string(kV2RayPath), "-config", path, "-format", "json"},
                        .env = {"LANG=C"},
                        .cwd = dir_.string(),
                        .keepStdout = true});
}

bool V2RayServer::AwaitReady(std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  // There are at most three tries under one deadline, and each wait gets only the time still left.
  for (int attempt = 0; attempt < 3 && child_; ++attempt) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (AwaitListening(port_, *child_, left)) return true;
    // A child that is still running means the wait timed out rather than the process exiting, so
    // relaunching would not help.
    if (child_->Running()) return false;  // the bound ran out
    if (!Launch(inbound_)) return false;
  }
  return false;
}

void V2RayServer::Stop() {
  if (child_) child_->Stop();
}

std::string V2RayServer::Log() const {
  return name_ + " on port " + std::to_string(port_) + "\nconfiguration: " + config_ +
         "\noutput:\n" + (child_ ? child_->Stderr() : std::string());
}

std::string V2RayTLSStream(const V2RayServer& server, std::string_view network, const CertKey& cert,
                           std::string_view wsPath) {
  const std::string certFile = server.WriteFile("server.pem", cert.certPem);
  const std::string keyFile = server.WriteFile("server.key", cert.keyPem);
  // The outer object is left open here so that the optional wsSettings can be appended before the
  // final closing brace.
  std::string s = R"({"network":")" + std::string(network) + R"(","security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" +
                  certFile + R"(","keyFile":")" + keyFile + R"("}]})";
  if (!wsPath.empty()) s += R"(,"wsSettings":{"path":")" + std::string(wsPath) + R"("})";
  return s + "}";
}

}  // namespace kestrune::testing
